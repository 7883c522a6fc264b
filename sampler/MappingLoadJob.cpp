/*
 * Builds a load request: moves the name and state in and stamps it with the millisecond counter at
 * construction.
 */
#include "sampler/MappingLoadJob.h"

namespace sampler2
{

MappingLoadJob::MappingLoadJob (std::string jobName, MappingState jobState, bool shouldForceReload, bool shouldLoadSynchronously)
    : state (std::move (jobState)),
      name (std::move (jobName)),
      forceReload (shouldForceReload),
      loadSynchronously (shouldLoadSynchronously),
      requestTime (juce::Time::getMillisecondCounter())
{
}

} // namespace sampler2
