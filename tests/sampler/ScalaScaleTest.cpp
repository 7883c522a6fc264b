/*
 * Checks three layers that build on one another: scale text is parsed into tones in cents, a table
 * of 512 entries turns those tones into frequencies, and a state object pairs a table with its
 * source text and name. Most checks run from a local list of cases, and the trace or failure
 * message says which row broke. The layers treat bad input differently: parsing throws with a line
 * number, building a state from text falls back to equal temperament, and loading a state from a
 * file throws with the path in the message.
 */
#include "sampler/ScalaScale.h"
#include "sampler/TuningState.h"
#include "sampler/TuningTable.h"

#include "TuningFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using namespace sampler2;

//==============================================================================
TEST (ScalaScale, WellFormedTextIsRead)
{
    struct Case
    {
        const char* what;
        std::string text;
        std::string description;
        std::vector<double> cents;
    };

    // A decimal point makes a pitch cents, otherwise it is a ratio: 5/4 gives 1200 * log2(1.25) =
    // 386.3137 cents, and a bare 2 counts as 2/1, or 1200. Cents may be negative, as -50.0 shows.
    // The first line that is not a comment is the description even when blank, while blank lines
    // after it are skipped.
    const std::vector<Case> cases {
        { "cents and ratios", "! meantone\n!\nQuarter-comma\n 3\n!\n 193.157\n 5/4\n 2/1\n", "Quarter-comma", { 193.157, 386.3137138648348, 1200.0 } },
        { "integer ratio and trailing text", "Octaves\n1\n2 the octave\n", "Octaves", { 1200.0 } },
        { "CRLF, tabs and names after values", "Just\r\n\t2\r\n\t3/2\tfifth\r\n\t2/1 octave\r\n", "Just", { 701.9550008653874, 1200.0 } },
        { "empty description, blank lines", "!\n\n\n 2\n\n 100.\n -50.0\n", "", { 100.0, -50.0 } },
        { "explicit plus sign and leading point", "x\n2\n+.5\n1200.0\n", "x", { 0.5, 1200.0 } },
        { "lines after the last pitch are ignored", "x\n1\n2/1\nnot a pitch\n", "x", { 1200.0 } },
        { "byte-order mark", "\xEF\xBB\xBF" "x\n1\n2/1\n", "x", { 1200.0 } },
        { "comma in a comment only", "! 701,955 would be wrong\nx\n1\n701.955\n", "x", { 701.955 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto scale = ScalaScale::parse (c.text);
        EXPECT_EQ (scale.description, c.description);
        EXPECT_EQ (scale.rawText, c.text);
        ASSERT_EQ (scale.tones.size(), c.cents.size());

        // The size check above is an ASSERT because this loop indexes both vectors; with a tone
        // missing, it would read past the end of scale.tones.
        for (size_t i = 0; i < c.cents.size(); ++i)
            EXPECT_NEAR (scale.tones[i].cents, c.cents[i], 1e-9) << "tone " << i;
    }
}

TEST (ScalaScale, MalformedTextNamesTheLineAndTheText)
{
    struct Case
    {
        const char* text;
        int line;
        const char* message;
    };

    // The messages are compared in full, so any change of wording has to be made here too. The
    // twenty-digit numerator does not fit a 64-bit integer; it must be reported as not a pitch
    // rather than wrap round to some other ratio.
    const std::vector<Case> cases {
        { "",                          0, "Scala scale: the text is empty" },
        { "! only a comment\n",        0, "Scala scale: the text is empty" },
        { "x\n",                       0, "Scala scale: the number of notes is missing" },
        { "x\ntwelve\n",               2, "Scala scale, line 2: \"twelve\" is not a number of notes" },
        { "x\n! c\n0\n",               3, "Scala scale, line 3: a scale needs at least one note, the file gives 0" },
        { "x\n-3\n",                   2, "Scala scale, line 2: a scale needs at least one note, the file gives -3" },
        { "x\n3\n100.0\n2/1\n",        0, "Scala scale: 3 notes announced but only 2 found" },
        { "x\n2\n100.0\nfifth\n",      4, "Scala scale, line 4: \"fifth\" is not a pitch (expected cents such as 701.955 or a ratio such as 3/2)" },
        { "x\n1\n3/0\n",               3, "Scala scale, line 3: \"3/0\" is not a pitch: a ratio needs a positive numerator and denominator" },
        { "x\n1\n-3/2\n",              3, "Scala scale, line 3: \"-3/2\" is not a pitch: a ratio needs a positive numerator and denominator" },
        { "x\n1\n3/2/1\n",             3, "Scala scale, line 3: \"3/2/1\" is not a pitch (expected cents such as 701.955 or a ratio such as 3/2)" },
        { "x\n1\n701,955\n",           3, "Scala scale, line 3: \"701,955\" is not a pitch (expected cents such as 701.955 or a ratio such as 3/2)" },
        { "x\n1\n1.2.3\n",             3, "Scala scale, line 3: \"1.2.3\" is not a pitch in cents" },
        { "x\n1\n99999999999999999999/1\n", 3, "Scala scale, line 3: \"99999999999999999999/1\" is not a pitch (expected cents such as 701.955 or a ratio such as 3/2)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);

        try
        {
            ScalaScale::parse (c.text);
            // Reached when parse() returns normally. ADD_FAILURE records the failure without
            // leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        }
        catch (const ScalaScale::ParseError& e)
        {
            EXPECT_EQ (e.getLine(), c.line);
            EXPECT_STREQ (e.what(), c.message);
        }
    }
}

//==============================================================================
TEST (TuningTable, EqualTemperamentIsTheIdentity)
{
    const TuningTable table;

    // The logarithm is in octaves above note 0. Index 0 stands for note -256, so note 69 sits at
    // index 325 and its value is 69 / 12 = 5.75. ASSERT stops at the first wrong entry instead of
    // reporting hundreds.
    for (int index = 0; index < TuningTable::numEntries; ++index)
        ASSERT_NEAR (12.0 * table.getLogScaledFrequency (index), index + TuningTable::firstNote, 1e-9) << index;

    EXPECT_NEAR (table.getFrequency (TuningTable::getIndexForNote (69)), 440.0, 1e-9);
    EXPECT_EQ (table.getScale().description, "12 tone equal temperament");
}

TEST (TuningTable, ScalesRepeatAtTheirPeriodFromMiddleC)
{
    struct Case
    {
        const char* what;
        std::string text;
        int note;
        double hertz;
    };

    // Nine equal-tempered semitones below 440 Hz: 440 * 2^(-9/12).
    const auto middleC = 261.6255653005986;
    const auto nineteen = sampler2::test::equalScaleText (19, "19 tone");
    // Thirteen equal steps of a 3/1 period, about 146.304 cents apart. The loop writes steps 1 to
    // 12 and the closing 3/1 is the thirteenth, which sets the period. std::to_string keeps six
    // decimals, and that rounding is far below the tolerance used further down.
    const auto tritave = std::string ("Bohlen-Pierce\n13\n") + [] {
        std::string s;
        for (int i = 1; i < 13; ++i)
            s += std::to_string (1200.0 * std::log2 (3.0) * i / 13) + "\n";
        return s + "3/1\n";
    }();
    const auto justFifths = std::string ("fifths and octaves\n2\n3/2\n2/1\n");

    // Degree 0 lies on note 60 and the last tone of a scale is its period. With two notes per
    // octave, note 59 is one period down plus degree 1: 1.5 / 2 = 0.75. Note -256 is 316 keys
    // below middle C, which is 158 periods of two keys, hence 2^-158.
    const std::vector<Case> cases {
        { "19: degree 0 is middle C",        nineteen,   60, middleC },
        { "19: one period up",               nineteen,   79, middleC * 2.0 },
        { "19: one period down",             nineteen,   41, middleC / 2.0 },
        { "19: one step up",                 nineteen,   61, middleC * std::exp2 (1.0 / 19.0) },
        { "19: one step below middle C",     nineteen,   59, middleC * std::exp2 (-1.0 / 19.0) },
        { "tritave: 13 keys up",             tritave,    73, middleC * 3.0 },
        { "two-note scale: the fifth",       justFifths, 61, middleC * 1.5 },
        { "two-note scale: below middle C",  justFifths, 59, middleC * 0.75 },
        { "two-note scale: lowest entry",    justFifths, -256, middleC * std::pow (2.0, -158.0) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const TuningTable table (ScalaScale::parse (c.text));
        // Comparing the quotient with 1 makes the tolerance relative. The lowest entry is around
        // 7e-46 Hz, where an absolute tolerance of 1e-7 would accept even zero.
        EXPECT_NEAR (table.getFrequency (TuningTable::getIndexForNote (c.note)) / c.hertz, 1.0, 1e-7);
    }
}

TEST (TuningTable, NotesOutsideTheTableUseTheNearestEntry)
{
    struct Case
    {
        int note;
        int index;
    };

    // The integer extremes guard the order of the arithmetic: adding 256 to 2147483647 before
    // clamping would overflow an int. The smallest int is written as a subtraction because
    // 2147483648 is itself no int literal, and braces reject narrowing.
    for (const auto& c : std::vector<Case> { { -1000, 0 }, { -256, 0 }, { 0, 256 }, { 255, 511 }, { 256, 511 }, { 2147483647, 511 }, { -2147483647 - 1, 0 } })
        EXPECT_EQ (TuningTable::getIndexForNote (c.note), c.index) << c.note;
}

//==============================================================================
TEST (TuningState, TextGivesTheScaleOrEqualTemperament)
{
    struct Case
    {
        const char* what;
        std::string scalaData;
        std::string expectedScaleName;
        int expectedTones;
    };

    // Empty text counts as no scale, so the state is named "default" despite the name passed in.
    // Malformed text keeps both its name and its text, yet sounds as the 12-tone fallback; the
    // constructor must not throw for it.
    const std::vector<Case> cases {
        { "scale text",      sampler2::test::equalScaleText (19, "19 tone"), "mine",    19 },
        { "empty text",      "",                                             "default", 12 },
        { "malformed text",  "x\nmany\n",                                    "mine",    12 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const TuningState state (c.scalaData, "mine");
        EXPECT_EQ (state.scaleName, c.expectedScaleName);
        EXPECT_EQ (state.scalaData, c.scalaData);
        EXPECT_EQ (state.tuning.getScale().name, "mine") << "the table's scale always takes the given name";
        EXPECT_EQ (state.tuning.getScale().getNumTones(), c.expectedTones);
    }

    const TuningState fallback;
    EXPECT_EQ (fallback.scaleName, "default");
    EXPECT_EQ (fallback.tuning.getScale().name, "default");
    EXPECT_EQ (fallback.tuning.getScale().description, "12 tone equal temperament");
    EXPECT_TRUE (fallback.scalaData.empty());
}

TEST (TuningState, FilesAreNamedAfterThemselvesAndFailWithTheirPath)
{
    velmora::test::ScopedTestHome home;
    const auto folder = home.getFolder();

    const auto good = folder.getChildFile ("Werckmeister III.scl");
    ASSERT_TRUE (good.replaceWithText (sampler2::test::equalScaleText (12, "W")));
    const auto state = TuningState::fromFile (good);
    EXPECT_EQ (state.scaleName, "Werckmeister III");
    EXPECT_EQ (state.tuning.getScale().name, "Werckmeister III");
    EXPECT_EQ (state.scalaData, good.loadFileAsString().toStdString());

    // Latin-1 descriptions become UTF-8, so the text can travel in JSON presets.
    const auto latin1 = folder.getChildFile ("latin1.scl");
    // 0xE9 is é in Latin-1 but not valid UTF-8 when a space follows, which is what calls for the
    // conversion; in UTF-8 it becomes the two bytes C3 A9. The array ends in a null byte, so the
    // write below uses sizeof minus one.
    const char bytes[] = "Gam\xE9 1\n1\n2/1\n";
    ASSERT_TRUE (latin1.replaceWithData (bytes, sizeof (bytes) - 1));
    EXPECT_EQ (TuningState::fromFile (latin1).tuning.getScale().description, "Gam\xC3\xA9 1");

    struct Case
    {
        juce::File file;
        std::string message;
    };

    const auto bad = folder.getChildFile ("bad.scl");
    ASSERT_TRUE (bad.replaceWithText ("x\n2\n100.0\n"));
    const auto missing = folder.getChildFile ("missing.scl");

    // A parse error gets the file's path in front of its own text. A folder exists on disk but is
    // no scale file, so it must give the same message as a path where nothing exists.
    for (const auto& c : std::vector<Case> {
             { bad, bad.getFullPathName().toStdString() + ": Scala scale: 2 notes announced but only 1 found" },
             { missing, "Scale file not found: " + missing.getFullPathName().toStdString() },
             { folder, "Scale file not found: " + folder.getFullPathName().toStdString() } })
    {
        try
        {
            TuningState::fromFile (c.file);
            ADD_FAILURE() << "no error for " << c.file.getFullPathName();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (std::string (e.what()), c.message);
        }
    }
}

} // namespace
