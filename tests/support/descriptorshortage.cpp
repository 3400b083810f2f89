/*
 * Takes away every free file descriptor from the process. It lowers the soft limit to the highest
 * open descriptor plus 16, then opens /dev/null until that fails. end() closes those fillers and
 * restores the saved limit.
 */
#include "descriptorshortage.h"

#include <QtGlobal>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

DescriptorShortage::DescriptorShortage()
{
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0)
        return;
    int highest = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir))
            highest = qMax(highest, atoi(entry->d_name));
        closedir(dir);
    }
    rlimit lowered = saved;
    // Example: with descriptors up to 9 open, the soft limit becomes 25, so the filler loop takes
    // every free number below 25. A limit already lower than that is left alone and isActive()
    // stays false.
    lowered.rlim_cur = rlim_t(highest) + 16;
    if (lowered.rlim_cur > saved.rlim_cur || setrlimit(RLIMIT_NOFILE, &lowered) != 0)
        return;
    limitLowered = true;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        fillers.append(fd);
    }
}

void DescriptorShortage::end()
{
    for (int fd : qAsConst(fillers))
        ::close(fd);
    fillers.clear();
    if (limitLowered)
        setrlimit(RLIMIT_NOFILE, &saved);
    limitLowered = false;
}
