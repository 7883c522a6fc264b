#pragma once

#include "framework/KeyboardState.h"
#include "sampler/Sampler.h"
#include "webui/UIAttachment.h"

#include <readerwriterqueue/readerwriterqueue.h>

//==============================================================================
/**
    The page's keyboard: which keys are down, held by the sustain pedal or free. The audio
    thread hands every short MIDI message over through a lock-free queue of fixed capacity;
    a 30 Hz timer replays them into a keyboard state on the message thread and sends each key
    change, and the whole picture once per tick that received MIDI.

    The other way round, notes played on the page's keyboard ("sampler_noteOn", "sampler_noteOff")
    cross to the audio thread through a second queue and join the next block's MIDI.
*/
class KeyboardStateAttachment : public velmora::UIAttachment,
                                private juce::Timer,
                                private velmora::KeyboardState::Listener
{
public:
    /** A short MIDI message as it crosses to the message thread. */
    struct RawMessage
    {
        juce::uint8 bytes[3] {};
        juce::uint8 size = 0;
        int samplePosition = 0;
    };

    /** The sampler is read for its velocity curves; it outlives the attachment. UI. */
    KeyboardStateAttachment (velmora::UIConnection* connection, sampler2::Sampler& sampler);
    ~KeyboardStateAttachment() override;

    /** Binds "sampler_noteOn" (note, velocity 0..1) and "sampler_noteOff" (note). */
    void addBindings() override;

    /** Queues a note played on the page; notes outside 0..127 are ignored. UI. */
    void playNote (int note, float velocity);
    void stopNote (int note);

    /** True when notes from the page wait for the audio thread. RT. */
    bool hasPageNotes() const noexcept                  { return pageNotes.peek() != nullptr; }

    /** Moves the waiting page notes to the start of the block's MIDI while the buffer stays
        within the bytes it has reserved (so it never grows); the rest wait for the next block. RT. */
    void addPageNotes (juce::MidiBuffer& midi, int reservedBytes) noexcept;

    /** Queues a block's MIDI for the display; system-exclusive and other long messages are
        skipped, and a message that finds the queue full is lost for the display only. RT. */
    void pushMidi (const juce::MidiBuffer& midi) noexcept;

    /** Replays the queued MIDI and sends the events, as the timer does. UI. */
    void processQueuedMidi();

    const velmora::KeyboardState& getKeyboardState() const noexcept   { return keyboardState; }

    /** Messages that fit between two ticks: many more than a dense passage sends in 1/30 s. */
    static constexpr size_t queueCapacity = 8192;

    /** Far more notes than a mouse can play between two blocks. */
    static constexpr size_t pageNoteCapacity = 256;

    /** Free bytes a MIDI buffer needs before a page note goes into it: one short event. */
    static constexpr int pageNoteBytes = 16;
    static constexpr int timerRateHz = 30;

private:
    void timerCallback() override;
    void noteOn (int note, velmora::KeyboardState::NoteState state) override;
    void noteOff (int note, velmora::KeyboardState::NoteState state) override;

    velmora::Value makeNoteState (const velmora::KeyboardState::NoteState& state) const;
    velmora::Value makeKeyArray() const;

    sampler2::Sampler& sampler;
    velmora::KeyboardState keyboardState { false };
    moodycamel::ReaderWriterQueue<RawMessage> queue { queueCapacity };
    moodycamel::ReaderWriterQueue<RawMessage> pageNotes { pageNoteCapacity };

    JUCE_DECLARE_NON_COPYABLE (KeyboardStateAttachment)
};
