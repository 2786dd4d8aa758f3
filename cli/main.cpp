// quillon-cli: runs APDU scripts against a card from the command line.
#include "CliApp.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    quillon::cli::TCliEnvironment environment;
    return quillon::cli::RunCli(args, environment);
}
