// Checks an XML file against a schema with xmllint, the validator CI machines have at hand.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace quillon::test {

/// xmllint's complaints about `file` against `schema`; empty when the file is valid.
inline std::string SchemaErrors(const std::string& file, const std::string& schema)
{
    const std::string command = "xmllint --noout --schema '" + schema + "' '" + file + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "cannot run xmllint";
    std::string output;
    std::array<char, 4096> block{};
    while (std::fgets(block.data(), block.size(), pipe) != nullptr)
        output += block.data();
    const int status = ::pclose(pipe);
    return status == 0 ? std::string() : (output.empty() ? "xmllint failed" : output);
}

} // namespace quillon::test
