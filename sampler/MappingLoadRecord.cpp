/*
 * Pairs a job with its mapping; job is declared first, so getState runs before the mapping is
 * moved from.
 */
#include "sampler/MappingLoadRecord.h"

namespace sampler2
{

MappingLoadRecord::MappingLoadRecord (std::string name, FileBackedMapping mapping, bool forceReload, bool loadSynchronously)
    : job (std::move (name), mapping.getState(), forceReload, loadSynchronously),
      fileBackedMapping (std::move (mapping))
{
}

} // namespace sampler2
