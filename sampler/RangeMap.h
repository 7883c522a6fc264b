#pragma once

#include "sampler/PreparedRange.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace sampler2
{
//==============================================================================
/** An immutable snapshot of the ranges a stream job planned for one point, ordered by start.
    The planner builds it, the audio thread reads it through a plain pointer, and only the
    planner releases it, so the audio thread never frees a map or a range. */
class RangeMap
{
public:
    using RangePointer = std::shared_ptr<const PreparedRange>;

    /** Takes ranges ordered by start. The generation names the point they were planned for;
        the serial orders the maps of one job. The plan started where the player had travelled
        plannedTravel source samples since its start, and covers reach samples of its path
        from there. CT. */
    RangeMap (std::vector<RangePointer> rangesByStart, std::uint64_t generation, std::uint64_t serial,
              double plannedTravel = 0.0, int reach = 0);
    ~RangeMap();

    //==============================================================================
    int getNumRanges() const noexcept                       { return static_cast<int> (ranges.size()); }
    const PreparedRange& getRange (int index) const noexcept    { return *ranges[static_cast<size_t> (index)]; }

    /** A shared reference to a range, for the planner and tests. CT, never RT. */
    const RangePointer& getRangePointer (int index) const noexcept  { return ranges[static_cast<size_t> (index)]; }

    std::uint64_t getGeneration() const noexcept            { return generation; }
    std::uint64_t getSerial() const noexcept                { return serial; }
    double getPlannedTravel() const noexcept                { return plannedTravel; }
    int getReach() const noexcept                           { return reach; }

    /** The index of a range that holds samples for the position, or -1; a placeholder holds
        none. The hint, a previous answer, is tried first. RT. */
    int find (int position, int hint = -1) const noexcept;

private:
    const std::vector<RangePointer> ranges;
    const std::uint64_t generation, serial;
    const double plannedTravel;
    const int reach;
    int longestRange = 0;

    JUCE_DECLARE_NON_COPYABLE (RangeMap)
};

} // namespace sampler2
