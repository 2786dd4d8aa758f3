// Entry point of the dunmere program: the daemon on this machine's pcsc-lite.
#include "LocalPcsc.h"
#include "Main.h"

int main(int argc, char** argv)
{
    quillon::TLocalPcsc pcsc;
    quillon::TsvNetworkReader service(pcsc);
    return service.Run(std::vector<std::string>(argv + 1, argv + argc));
}
