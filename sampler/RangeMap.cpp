#include "sampler/RangeMap.h"

#include <algorithm>

namespace sampler2
{
RangeMap::RangeMap (std::vector<RangePointer> rangesByStart, std::uint64_t mapGeneration, std::uint64_t mapSerial,
                    double travelAtPlan, int planReach)
    : ranges (std::move (rangesByStart)), generation (mapGeneration), serial (mapSerial),
      plannedTravel (travelAtPlan), reach (planReach)
{
    for (const auto& range : ranges)
        longestRange = std::max (longestRange, range->getLength());
}

RangeMap::~RangeMap() = default;

int RangeMap::find (int position, int hint) const noexcept
{
    const auto holds = [position] (const PreparedRange& range)
    {
        return ! range.isPlaceholder() && range.contains (position);
    };

    if (hint >= 0 && hint < getNumRanges() && holds (*ranges[static_cast<size_t> (hint)]))
        return hint;

    // Neighbours may overlap by a few samples, so the range with the greatest start at or
    // below the position is not always the one holding it: look back as far as any range reaches.
    const auto above = std::upper_bound (ranges.begin(), ranges.end(), position,
                                         [] (int p, const RangePointer& r) { return p < r->getStart(); });

    for (auto i = above - ranges.begin() - 1; i >= 0; --i)
    {
        const auto& range = *ranges[static_cast<size_t> (i)];

        if (holds (range))
            return static_cast<int> (i);

        if (range.getStart() < position - longestRange)
            break;
    }

    return -1;
}

} // namespace sampler2
