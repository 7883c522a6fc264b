#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora
{
class Processor;

//==============================================================================
/** A value's display text split into the number and its unit suffix.
    Hosts see value followed directly by suffix; the page receives both apart. */
struct DisplayValue
{
    juce::String value;
    juce::String suffix;

    bool operator== (const DisplayValue& other) const noexcept { return value == other.value && suffix == other.suffix; }
};

//==============================================================================
/** One named way of reading a parameter's normalised value: range, default, display text,
    text parser and processing function. Configs are plain values; the functions that need the
    processor (sample rate, tempo, another parameter) hold a reference to it, so a config must not
    outlive its processor. */
struct ParameterConfig
{
    juce::NormalisableRange<float> range;
    bool discrete = false;
    float defaultValue = 0.0f;

    /** User value to the quantity the audio code uses; empty means the user value itself.
        Called on the audio thread: must not allocate or lock. */
    std::function<float (float)> processing;

    /** Formatter, given a user value. */
    std::function<DisplayValue (float)> valueToString;

    /** Parser, giving a user value. Never throws. */
    std::function<float (const juce::String&)> stringToValue;

    std::string name = "default";
    bool reverse = false;
    std::vector<std::string> choices;
    bool tempoSynced = false;
};

//==============================================================================
/** What a config type needs beyond its type name, as read from the parameter text. */
struct ConfigTypeOptions
{
    /** The "sync" key: "inverse" turns a tempo-synced processed value into a rate in Hz. */
    juce::String syncMode = "normal";

    /** The texts of a "choice" config. */
    std::vector<std::string> choices;

    /** The uid of the parameter a "ratio" config multiplies by, and the text shown after the
        ratio (empty: that parameter's name). */
    juce::String ratioParameter;
    juce::String ratioDisplay;
};

/** Installs the formatter, parser, processing function and range of a config type ("number",
    "percent", "db", "time", "samples", "freq", "degrees", "toggle", "semitone", "cent", "sync",
    "sync-dotted", "sync-triplet", "choice", "ratio"). Any other type text behaves as "number".
    The config must already hold the text's range and the number formatter and parser.
    CT: called while the processor is constructed. */
void applyConfigType (ParameterConfig& config, const juce::String& type,
                      const ConfigTypeOptions& options, Processor& processor);

/** Gives a config the "number" formatter and parser. */
void setNumberFormat (ParameterConfig& config);

//==============================================================================
/** An exponential (logarithmic-scale) range from min to max, snapping to step when step > 0. */
juce::NormalisableRange<float> getNormalisableRangeExp (float min, float max, float step);

/** A range of powers of two from 2^minExponent to 2^maxExponent; inverse reverses its direction. */
juce::NormalisableRange<float> getTempoSyncRange (int minExponent, int maxExponent, bool inverse);

/** The default number text for a config without formatter. */
juce::String getDefaultValueText (float value);

/** The note-length fraction text of a length in bars: 0.25 gives "1/4", 4 gives "4". */
juce::String getSyncFractionText (double bars);

/** The note name of a MIDI note number (60 gives "C3"); empty for negative numbers. */
std::string getNoteName (int noteNumber);

/** The MIDI note number of a note name ("C3" gives 60); -1 when it cannot be read. */
int getNoteNumber (std::string name);

//==============================================================================
// Formatters and parsers of the config types, also offered on their own.

DisplayValue numberToDisplay (float value);
float displayToNumber (const juce::String& text);

DisplayValue percentToDisplay (float value);
float displayToPercent (const juce::String& text);

/** Decibels at or below this show as "-inf" and process as silence. */
constexpr float silentDecibels = -60.0f;

DisplayValue dbToDisplay (float value);
float displayToDb (const juce::String& text);
float dbToGain (float db);

DisplayValue timeToDisplay (float seconds);
float displayToTime (const juce::String& text);

DisplayValue freqToDisplay (float hz);
float displayToFreq (const juce::String& text);

DisplayValue degreesToDisplay (float value);
float displayToDegrees (const juce::String& text);

DisplayValue toggleToDisplay (float value);

/** "on" and "off" in any case, else the number. */
float displayToToggle (const juce::String& text);

DisplayValue semitoneToDisplay (float value);
DisplayValue centToDisplay (float value);
float displayToPitch (const juce::String& text);

float displayToFraction (const juce::String& text);

DisplayValue channelToDisplay (float value);
float displayToChannel (const juce::String& text);
DisplayValue percentToDisplayPrecise (float value);
DisplayValue gainToDisplay (float gain);
DisplayValue noteToDisplay (float value);
float displayToNote (const juce::String& text);

} // namespace velmora
