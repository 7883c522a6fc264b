#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::resources
{
/** The identifier under which a file is embedded: every "." becomes "_", every "-" is dropped,
    and a name that would start with a digit gets a leading "_". */
inline std::string makeResourceName (std::string_view fileName)
{
    std::string name;
    name.reserve (fileName.size() + 1);

    for (auto c : fileName)
    {
        if (c == '.')
            name += '_';
        else if (c != '-')
            name += c;
    }

    if (! name.empty() && name.front() >= '0' && name.front() <= '9')
        name.insert (name.begin(), '_');

    return name;
}

/** The hash that the generated lookup switches on: hash = hash * 31 + byte, wrapping at 32 bits. */
constexpr std::uint32_t hashResourceName (std::string_view name) noexcept
{
    std::uint32_t hash = 0;

    for (auto c : name)
        hash = 31u * hash + static_cast<unsigned char> (c);

    return hash;
}

} // namespace velmora::resources
