#pragma once

#include "sampler/FileBackedMapping.h"
#include "sampler/MappingLoadJob.h"

namespace sampler2
{
//==============================================================================
/** What the product hands to the sampler to load a mapping file: the job for the file's
    state and the file-backed mapping it came from. */
class MappingLoadRecord
{
public:
    /** The job copies the mapping's state and is stamped now. */
    MappingLoadRecord (std::string name, FileBackedMapping mapping, bool forceReload, bool loadSynchronously);

    MappingLoadJob job;
    FileBackedMapping fileBackedMapping;
};

} // namespace sampler2
