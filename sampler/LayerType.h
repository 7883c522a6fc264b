#pragma once

namespace sampler2
{
//==============================================================================
/** What makes a layer sound; stored in Layer::type as its integer value. */
enum class LayerType : int
{
    noteOn = 0,     /**< played by the voice at note-on */
    noteOff = 1,    /**< armed at note-on, sounds at note release */
    pedalDown = 2,  /**< one sound per sustain-pedal press, round robin */
    pedalUp = 3,    /**< one sound per sustain-pedal release */
    ambience = 4,   /**< played by the ambience players; never repitched */
    none = 5        /**< never played */
};

} // namespace sampler2
