#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

/*  The dynamic values that native functions take and return, and that every JSON file is read
    and written with. Access is lenient on purpose, because the values come from the page:
    a value of the wrong kind gives the caller's default instead of an error, and numbers are
    accepted from integers, floats and booleans alike. Only a missing argument position is an
    error, since a function cannot run without its required arguments.
*/
namespace velmora
{
/** A dynamic value; objects keep the order of their members. */
using Value = nlohmann::ordered_json;

/** Thrown by parseJSON for text that is not a single valid JSON value. */
class JSONParseError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

namespace detail
{
    template <typename T>
    constexpr bool isSupportedValueType = std::is_arithmetic_v<T> || std::is_same_v<T, std::string>
                                          || std::is_same_v<T, Value>;

    /** Converts between number kinds, clamping into the target's range so that large or
        negative values cannot overflow. */
    template <typename T, typename Source>
    T convertNumber (Source source) noexcept
    {
        using Limits = std::numeric_limits<T>;

        if constexpr (std::is_same_v<T, bool>)
        {
            return source != 0;
        }
        else if constexpr (std::is_floating_point_v<T>)
        {
            if constexpr (std::is_floating_point_v<Source> && sizeof (Source) > sizeof (T))
            {
                if (source < static_cast<Source> (Limits::lowest()))  return Limits::lowest();
                if (source > static_cast<Source> (Limits::max()))     return Limits::max();
            }

            return static_cast<T> (source);
        }
        else if constexpr (std::is_floating_point_v<Source>)
        {
            if (source <= static_cast<Source> (Limits::lowest()))  return Limits::lowest();
            if (source >= static_cast<Source> (Limits::max()))     return Limits::max();
            return static_cast<T> (source);
        }
        else
        {
            if constexpr (std::is_signed_v<Source>)
            {
                if (source < 0)
                {
                    if constexpr (std::is_unsigned_v<T>)
                        return 0;
                    else
                        return source < static_cast<Source> (Limits::lowest()) ? Limits::lowest()
                                                                               : static_cast<T> (source);
                }
            }

            if (static_cast<std::uintmax_t> (source) > static_cast<std::uintmax_t> (Limits::max()))
                return Limits::max();

            return static_cast<T> (source);
        }
    }

    template <typename T>
    T valueOrDefault (const Value& value, T defaultValue)
    {
        static_assert (isSupportedValueType<T>, "use a number type, bool, std::string or velmora::Value");

        if constexpr (std::is_same_v<T, Value>)
        {
            return value;
        }
        else if constexpr (std::is_same_v<T, std::string>)
        {
            return value.is_string() ? value.get_ref<const std::string&>() : defaultValue;
        }
        else
        {
            switch (value.type())
            {
                case Value::value_t::number_integer:   return convertNumber<T> (value.get<std::int64_t>());
                case Value::value_t::number_unsigned:  return convertNumber<T> (value.get<std::uint64_t>());
                case Value::value_t::boolean:          return convertNumber<T> (std::int64_t { value.get<bool>() ? 1 : 0 });

                case Value::value_t::number_float:
                {
                    const auto number = value.get<double>();

                    if constexpr (std::is_integral_v<T> && ! std::is_same_v<T, bool>)
                        if (! std::isfinite (number))
                            return defaultValue;

                    return convertNumber<T> (number);
                }

                case Value::value_t::null:
                case Value::value_t::object:
                case Value::value_t::array:
                case Value::value_t::string:
                case Value::value_t::binary:
                case Value::value_t::discarded:
                default:
                    return defaultValue;
            }
        }
    }
} // namespace detail

//==============================================================================
/** Returns the argument at a position of an argument array, or the default when it has another
    kind. Throws std::out_of_range ("Index out of range") when args is not an array or the
    position is missing.
*/
template <typename T>
T getArgument (const Value& args, size_t index, T defaultValue)
{
    if (! args.is_array() || index >= args.size())
        throw std::out_of_range ("Index out of range");

    return detail::valueOrDefault<T> (args[index], std::move (defaultValue));
}

/** getArgument with a text default, giving a std::string. */
inline std::string getArgument (const Value& args, size_t index, const char* defaultValue)
{
    return getArgument<std::string> (args, index, defaultValue);
}

/** Returns an object's member, or the default when the member is missing, has another kind, or
    the value is not an object.
*/
template <typename T>
T getMember (const Value& object, std::string_view key, T defaultValue)
{
    if (! object.is_object())
        return defaultValue;

    const auto member = object.find (key);

    if (member == object.end())
        return defaultValue;

    return detail::valueOrDefault<T> (*member, std::move (defaultValue));
}

/** getMember with a text default, giving a std::string. */
inline std::string getMember (const Value& object, std::string_view key, const char* defaultValue)
{
    return getMember<std::string> (object, key, defaultValue);
}

//==============================================================================
/** parseJSON refuses text whose arrays and objects nest deeper than this. The deepest real
    file, a mapping, nests about ten levels; a value much deeper than that is an attack, and
    copying, comparing or writing it would recurse once per level.
*/
constexpr int maximumJSONDepth = 64;

namespace detail
{
    /** The offset of the first bracket that opens level maximumDepth + 1, or npos. Brackets in
        strings do not count. Whatever else is wrong is left to the parser, which stops at the
        first fault: up to there this count agrees with its own.
    */
    inline size_t findTooDeepNesting (std::string_view text, int maximumDepth) noexcept
    {
        int depth = 0;
        const auto size = text.size();

        for (size_t i = 0; i < size; ++i)
        {
            switch (text[i])
            {
                case '"':
                    for (++i; i < size && text[i] != '"'; ++i)
                        if (text[i] == '\\')
                            ++i;
                    break;

                case '[':
                case '{':
                    if (++depth > maximumDepth)
                        return i;
                    break;

                case ']':
                case '}':
                    // One too many and the parser has already stopped.
                    if (--depth < 0)
                        return std::string_view::npos;
                    break;

                default:
                    break;
            }
        }

        return std::string_view::npos;
    }
} // namespace detail

/** Parses one JSON value; throws JSONParseError for empty or invalid text, trailing text, or
    nesting deeper than maximumJSONDepth. Every JSON text from outside is read through here.
*/
inline Value parseJSON (std::string_view text)
{
    // Checked before parsing, so no deep value is ever built.
    if (const auto offset = detail::findTooDeepNesting (text, maximumJSONDepth); offset != std::string_view::npos)
        throw JSONParseError ("arrays and objects nest deeper than " + std::to_string (maximumJSONDepth)
                              + " levels at byte " + std::to_string (offset));

    try
    {
        return Value::parse (text.data(), text.data() + text.size());
    }
    catch (const Value::exception& e)   // syntax errors, and numbers too large for a double
    {
        // Drop the library's "[json.exception.parse_error.101] " prefix: the rest is the useful part.
        std::string_view message (e.what());

        if (const auto end = message.find ("] "); ! message.empty() && message.front() == '[' && end != std::string_view::npos)
            message.remove_prefix (end + 2);

        throw JSONParseError (std::string (message));
    }
}

/** Writes a value as compact one-line JSON. Non-finite numbers are written as null and invalid
    UTF-8 in strings is replaced, so writing never fails.
*/
inline std::string toJSON (const Value& value)
{
    return value.dump (-1, ' ', false, Value::error_handler_t::replace);
}

} // namespace velmora
