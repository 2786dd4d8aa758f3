// quillon-cli: runs APDU scripts against a card from the command line.
#include "CliApp.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    // Output to a file or a pipe goes in large blocks; a terminal keeps its lines coming one by one.
    static char outBuffer[64 * 1024];
    if (isatty(STDOUT_FILENO) == 0)
        std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
    const std::vector<std::string> args(argv, argv + argc);
    quillon::cli::TCliEnvironment environment;
    environment.CatchInterrupt = true;
    return quillon::cli::RunCli(args, environment);
}
