/*
 * Turns a mapping file and its name into the page's object and back; the way back passes the path
 * through fileFromPage, so a value whose path names no file here gives nothing.
 */
#include "instrument/MappingDef.h"

#include "instrument/PagePaths.h"

velmora::Value MappingDef::toValue (bool withAvailability) const
{
    velmora::Value value { { "path", file.getFullPathName().toStdString() }, { "name", name } };

    if (withAvailability)
        value["available"] = file.existsAsFile();

    return value;
}

std::optional<MappingDef> MappingDef::fromValue (const velmora::Value& value)
{
    if (! value.is_object())
        return std::nullopt;

    const auto file = fileFromPage (velmora::getMember (value, "path", ""));

    if (! file.has_value())
        return std::nullopt;

    return MappingDef { *file, velmora::getMember (value, "name", "init") };
}
