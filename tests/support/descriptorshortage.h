#ifndef DESCRIPTORSHORTAGE_H
#define DESCRIPTORSHORTAGE_H

#include <QList>

#include <sys/resource.h>

// While it lives, the process can open no file descriptor: the limit is
// lowered to just above the highest one open (the event loops' poll() needs
// it no lower) and the free ones below are taken. The limit and the
// descriptors are given back however the test ends.
class DescriptorShortage
{
public:
    DescriptorShortage();
    ~DescriptorShortage() { end(); }
    DescriptorShortage(const DescriptorShortage &) = delete;
    DescriptorShortage &operator=(const DescriptorShortage &) = delete;

    bool isActive() const { return limitLowered; }
    void end();

private:
    rlimit saved{};
    bool limitLowered = false;
    QList<int> fillers;
};

#endif // DESCRIPTORSHORTAGE_H
