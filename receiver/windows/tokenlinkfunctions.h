#ifndef TOKENLINKFUNCTIONS_H
#define TOKENLINKFUNCTIONS_H

#include <functional>

// The five functions of the key-reader library the key-holder dialog uses,
// bound to the library by default; tests put a reader on a simulated
// adapter behind them. Called from the thread pool and, for stopAll, from
// the GUI thread.
struct TokenLinkFunctions
{
    std::function<int()> enumPorts;
    std::function<int(unsigned int)> openPort;
    std::function<int(int, unsigned char *)> readBlocking;
    std::function<int(int)> closePort;
    std::function<int()> stopAll;

    static TokenLinkFunctions library();
};

#endif // TOKENLINKFUNCTIONS_H
