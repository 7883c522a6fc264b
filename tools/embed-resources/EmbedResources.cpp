// Writes a C++ header and source that embed files as byte arrays, with a lookup by resource name.
//
//     embed_resources --header OUT.h --source OUT.cpp [--namespace NS] [--] FILE...
//
// The entries keep the order of the files on the command line. The build fails (exit code 1)
// when two files map to the same resource name or two names share a lookup hash, because the
// generated switch could then not tell them apart.

#include "ResourceNaming.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

struct Options
{
    std::string headerPath, sourcePath, nameSpace = "velmora::resources";
    std::vector<std::string> files;
};

struct Resource
{
    std::string path, originalFilename, name, bytes;
    std::uint32_t hash = 0;
};

class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

//==============================================================================
Options parseArguments (int argc, char** argv)
{
    Options options;
    bool onlyFiles = false;

    for (int i = 1; i < argc; ++i)
    {
        const std::string argument (argv[i]);

        if (! onlyFiles && argument == "--")
        {
            onlyFiles = true;
        }
        else if (! onlyFiles && (argument == "--header" || argument == "--source" || argument == "--namespace"))
        {
            if (i + 1 >= argc)
                throw UsageError ("missing value after " + argument);

            const std::string value (argv[++i]);

            if (argument == "--header")         options.headerPath = value;
            else if (argument == "--source")    options.sourcePath = value;
            else                                options.nameSpace = value;
        }
        else if (! onlyFiles && argument.rfind ("--", 0) == 0)
        {
            throw UsageError ("unknown option " + argument);
        }
        else
        {
            options.files.push_back (argument);
        }
    }

    if (options.headerPath.empty() || options.sourcePath.empty())
        throw UsageError ("--header and --source are required");

    if (options.files.empty())
        throw UsageError ("no resource files given");

    return options;
}

bool isIdentifier (const std::string& name)
{
    const auto isLetter = [] (char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    const auto isDigit = [] (char c) { return c >= '0' && c <= '9'; };

    if (name.empty() || ! isLetter (name.front()))
        return false;

    for (auto c : name)
        if (! isLetter (c) && ! isDigit (c))
            return false;

    return true;
}

std::string readFile (const std::string& path)
{
    std::ifstream stream (path, std::ios::binary);

    if (! stream)
        throw std::runtime_error ("cannot open " + path);

    std::ostringstream contents;
    contents << stream.rdbuf();

    if (stream.bad())
        throw std::runtime_error ("cannot read " + path);

    return contents.str();
}

/** Rewrites a file only when its contents change, so unchanged outputs trigger no recompile. */
void writeFileIfChanged (const std::string& path, const std::string& contents)
{
    std::error_code error;

    if (fs::exists (path, error))
    {
        std::string existing;

        try { existing = readFile (path); }
        catch (const std::exception&) {}

        if (existing == contents)
            return;
    }

    std::ofstream stream (path, std::ios::binary | std::ios::trunc);
    stream.write (contents.data(), static_cast<std::streamsize> (contents.size()));
    stream.close();

    if (! stream)
        throw std::runtime_error ("cannot write " + path);
}

std::string toHex (std::uint32_t value)
{
    char text[16];
    std::snprintf (text, sizeof (text), "0x%08x", static_cast<unsigned int> (value));
    return text;
}

//==============================================================================
std::vector<Resource> loadResources (const std::vector<std::string>& files)
{
    std::vector<Resource> resources;
    std::map<std::string, std::size_t> byName;
    std::map<std::uint32_t, std::size_t> byHash;

    for (const auto& path : files)
    {
        Resource resource;
        resource.path = path;
        resource.originalFilename = fs::path (path).filename().string();
        resource.name = velmora::resources::makeResourceName (resource.originalFilename);
        resource.hash = velmora::resources::hashResourceName (resource.name);

        if (! isIdentifier (resource.name))
            throw std::runtime_error ("the file " + path + " gives the resource name \"" + resource.name
                                      + "\", which is not a C++ identifier; rename the file");

        if (auto found = byName.find (resource.name); found != byName.end())
            throw std::runtime_error ("the files " + resources[found->second].path + " and " + path
                                      + " both map to the resource name \"" + resource.name + "\"; rename one of them");

        if (auto found = byHash.find (resource.hash); found != byHash.end())
            throw std::runtime_error ("the resource names \"" + resources[found->second].name + "\" ("
                                      + resources[found->second].path + ") and \"" + resource.name + "\" (" + path
                                      + ") share the hash " + toHex (resource.hash) + "; rename one of the files");

        resource.bytes = readFile (path);

        if (resource.bytes.size() >= static_cast<std::size_t> (std::numeric_limits<int>::max()))
            throw std::runtime_error ("the file " + path + " is too large to embed");

        byName.emplace (resource.name, resources.size());
        byHash.emplace (resource.hash, resources.size());
        resources.push_back (std::move (resource));
    }

    // Every identifier the source defines must be unique, including the API's own names.
    std::set<std::string> identifiers { "getNamedResource", "getNamedResourceOriginalFilename",
                                        "namedResourceList", "originalFilenames", "namedResourceListSize" };

    for (const auto& resource : resources)
        for (const auto& identifier : { resource.name, resource.name + "Size" })
            if (! identifiers.insert (identifier).second)
                throw std::runtime_error ("the file " + resource.path + " gives the identifier \"" + identifier
                                          + "\", which the table already uses; rename the file");

    return resources;
}

/** Appends the bytes as concatenated string literals. Octal escapes always take three digits so a
    following digit cannot extend them, and "??" is broken up so no trigraph can form. */
void appendStringLiteral (std::string& out, const std::string& bytes)
{
    constexpr std::size_t maxLineLength = 1000;
    static const char* const octalDigits = "01234567";

    out += "\"";
    std::size_t lineStart = out.size();
    char previous = 0;

    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        const auto c = static_cast<unsigned char> (bytes[i]);

        switch (c)
        {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '?':  out += (previous == '?' ? "\\?" : "?"); break;
            default:
                if (c >= 0x20 && c < 0x7f)
                {
                    out += static_cast<char> (c);
                }
                else
                {
                    out += '\\';
                    out += octalDigits[(c >> 6) & 7];
                    out += octalDigits[(c >> 3) & 7];
                    out += octalDigits[c & 7];
                }
                break;
        }

        previous = static_cast<char> (c);

        if (i + 1 < bytes.size() && (c == '\n' || out.size() - lineStart >= maxLineLength))
        {
            out += "\"\n    \"";
            lineStart = out.size();
            previous = 0;
        }
    }

    out += "\"";
}

std::string makeHeader (const Options& options, const std::vector<Resource>& resources)
{
    std::string out;
    out += "// Generated by embed_resources. Do not edit: change the embedded files instead.\n"
           "#pragma once\n\n"
           "namespace " + options.nameSpace + "\n{\n";

    for (const auto& resource : resources)
        out += "/** " + resource.originalFilename + ", followed by a zero byte that the size does not count. */\n"
               "extern const char " + resource.name + "[];\n"
               "extern const int " + resource.name + "Size;\n\n";

    out += "/** Number of embedded resources. */\n"
           "constexpr int namedResourceListSize = " + std::to_string (resources.size()) + ";\n\n"
           "/** The resource names, in table order. */\n"
           "extern const char* const namedResourceList[namedResourceListSize];\n\n"
           "/** The original file names, in the order of namedResourceList. */\n"
           "extern const char* const originalFilenames[namedResourceListSize];\n\n"
           "/** Returns the bytes of a resource and sets the size, or returns nullptr and size 0 for a\n"
           "    null, empty or unknown name. The hash of the name picks the entry and the name is then\n"
           "    compared, so an unknown name that shares a hash with a resource finds nothing. Any thread. */\n"
           "const char* getNamedResource (const char* resourceName, int& dataSizeInBytes);\n\n"
           "/** Returns the original file name of a resource, or nullptr when no resource has that\n"
           "    name. Any thread. */\n"
           "const char* getNamedResourceOriginalFilename (const char* resourceName);\n\n"
           "} // namespace " + options.nameSpace + "\n";
    return out;
}

std::string makeSource (const Options& options, const std::vector<Resource>& resources)
{
    std::size_t totalBytes = 0;

    for (const auto& resource : resources)
        totalBytes += resource.bytes.size();

    std::string out;
    out.reserve (totalBytes * 2 + 4096);

    out += "// Generated by embed_resources. Do not edit: change the embedded files instead.\n"
           "#include \"" + fs::path (options.headerPath).filename().string() + "\"\n\n"
           "#include <cstdint>\n"
           "#include <cstring>\n\n"
           "namespace " + options.nameSpace + "\n{\n";

    for (const auto& resource : resources)
    {
        const auto size = std::to_string (resource.bytes.size());
        out += "const char " + resource.name + "[" + size + " + 1] =\n";
        out += "    ";
        appendStringLiteral (out, resource.bytes);
        out += ";\nconst int " + resource.name + "Size = " + size + ";\n\n";
    }

    out += "const char* const namedResourceList[namedResourceListSize] =\n{\n";

    for (const auto& resource : resources)
        out += "    \"" + resource.name + "\",\n";

    out += "};\n\nconst char* const originalFilenames[namedResourceListSize] =\n{\n";

    for (const auto& resource : resources)
    {
        out += "    ";
        appendStringLiteral (out, resource.originalFilename);
        out += ",\n";
    }

    out += "};\n\n"
           "const char* getNamedResource (const char* resourceName, int& dataSizeInBytes)\n"
           "{\n"
           "    std::uint32_t hash = 0;\n\n"
           "    if (resourceName != nullptr && *resourceName != 0)\n"
           "    {\n"
           "        for (auto* c = resourceName; *c != 0; ++c)\n"
           "            hash = 31u * hash + static_cast<unsigned char> (*c);\n\n"
           "        switch (hash)\n"
           "        {\n";

    for (const auto& resource : resources)
        out += "            case " + toHex (resource.hash) + "u:\n"
               "                if (std::strcmp (resourceName, \"" + resource.name + "\") == 0)\n"
               "                {\n"
               "                    dataSizeInBytes = " + std::to_string (resource.bytes.size()) + ";\n"
               "                    return " + resource.name + ";\n"
               "                }\n"
               "                break;\n";

    out += "            default: break;\n"
           "        }\n"
           "    }\n\n"
           "    dataSizeInBytes = 0;\n"
           "    return nullptr;\n"
           "}\n\n"
           "const char* getNamedResourceOriginalFilename (const char* resourceName)\n"
           "{\n"
           "    if (resourceName != nullptr)\n"
           "        for (int i = 0; i < namedResourceListSize; ++i)\n"
           "            if (std::strcmp (namedResourceList[i], resourceName) == 0)\n"
           "                return originalFilenames[i];\n\n"
           "    return nullptr;\n"
           "}\n\n"
           "} // namespace " + options.nameSpace + "\n";
    return out;
}

} // namespace

//==============================================================================
int main (int argc, char** argv)
{
    try
    {
        const auto options = parseArguments (argc, argv);
        const auto resources = loadResources (options.files);

        writeFileIfChanged (options.headerPath, makeHeader (options, resources));
        writeFileIfChanged (options.sourcePath, makeSource (options, resources));
        return 0;
    }
    catch (const UsageError& e)
    {
        std::cerr << "embed_resources: " << e.what() << "\n"
                  << "usage: embed_resources --header OUT.h --source OUT.cpp [--namespace NS] [--] FILE...\n";
        return 2;
    }
    catch (const std::exception& e)
    {
        std::cerr << "embed_resources: error: " << e.what() << "\n";
        return 1;
    }
}
