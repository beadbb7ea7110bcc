// The site's transmitter list: what a file gives (and which lines it tells), and that a save
// writes back everything the operator wrote, changing only names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/clean_text.hpp"
#include "capture/transmitter_list.hpp"

namespace nira::capture {
namespace {

// One problem a case expects: the line it is told on, and the words its message must begin with.
// The message may go on past them.
struct Problem {
    std::size_t line;
    const char* starts;
};

// One file's text, with the entries it must give in file order and the problems it must tell in
// the order they are told. Both vectors are empty where nothing is expected.
struct ListCase {
    const char* what;
    std::string text;
    std::vector<ListEntry> entries;
    std::vector<Problem> problems;
};

TEST(TransmitterList, FilesGiveTheirEntriesAndTellTheirBadLines) {
    const std::vector<ListCase> cases{
        {"ids as the log shows them and as Smart letters",
         "id,name\r\n1A2B3C,Front door\r\nFDHHHHHHHHHH,Back door\r\n",
         {{0x1A2B3C, "Front door"}, {0x900000, "Back door"}},
         {}},
        {"columns in any order, other columns, blanks, no line end at the end",
         "zone;Name ;ID;note\n3;Kitchen; 00ff00 ;x\n4;Hall;0000AA",
         {{0x00FF00, "Kitchen"}, {0x0000AA, "Hall"}},
         {}},
        {"quoted fields with the separator, quotes and a line break",
         "id,name,note\n111111,\"Door, \"\"main\"\"\",\"two\nlines\"\n222222,Loft,\n",
         {{0x111111, "Door, \"main\""}, {0x222222, "Loft"}},
         {}},
        {"bad lines told with their numbers, the good ones kept",
         "id,name\n111111,A\n11111G,B\n\n# spare\n,C\n222222,D\n",
         {{0x111111, "A"}, {0x222222, "D"}},
         {{3, "\"11111G\" is not a transmitter ID"}, {6, "\"\" is not a transmitter ID"}}},
        {"an ID given twice: told, the first kept",
         "id,name\n111111,First\nFFFFFFFFFFFD,Other\n111111,Second\n",
         {{0x111111, "First"}, {0xAAAAA9, "Other"}},
         {{4, "111111 is given again (first on line 2)"}}},
        {"a line break inside quotes moves the line numbers on",
         "id,name\n111111,\"a\nb\"\nbad,x\n",
         {{0x111111, "a\nb"}},
         {{4, "\"bad\" is not a transmitter ID"}}},
        {"a quote never closed",
         "id,name\n111111,\"open\n222222,x\n",
         {},
         {{2, "a quote is opened and never closed"}}},
        {"a byte order mark and no name column",
         "\xEF\xBB\xBFid\r\n123456\r\n",
         {{0x123456, ""}},
         {}},
    };
    for (const ListCase& c : cases) {
        // Names the case in any failure below, since every case shares these assertions.
        SCOPED_TRACE(c.what);
        std::vector<ListProblem> problems;
        const TransmitterList list = TransmitterList::parse(c.text, problems);
        // ASSERT rather than EXPECT, so that a short list stops the case before the index loop
        // reads past its end.
        ASSERT_EQ(list.entries().size(), c.entries.size());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(list.entries()[i].id, c.entries[i].id);
            EXPECT_EQ(list.entries()[i].name, c.entries[i].name);
        }
        ASSERT_EQ(problems.size(), c.problems.size());
        for (std::size_t i = 0; i < c.problems.size(); ++i) {
            EXPECT_EQ(problems[i].line, c.problems[i].line);
            // rfind with position 0 is a starts-with test: it can only match at 0. The rest of the
            // message, such as what it goes on to say, is left free.
            EXPECT_EQ(problems[i].text.rfind(c.problems[i].starts, 0), 0U) << problems[i].text;
        }
        // Saved with nothing changed: the same bytes.
        EXPECT_EQ(list.write(list.entries()), c.text);
    }
}

TEST(TransmitterList, AFileWithoutAnIdColumnIsRefusedWithASentence) {
    // An empty text, a header without an id column, and data with no header at all: in each, no
    // column is headed "id".
    for (const char* text : {"", "name,zone\n111111,A\n", "111111,Front door\n"}) {
        std::vector<ListProblem> problems;
        try {
            TransmitterList::parse(text, problems);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            // The refusal must name the missing column in quotes, so the operator can see which
            // heading to add.
            EXPECT_NE(std::string(e.what()).find("\"id\""), std::string::npos) << e.what();
        }
    }
}

TEST(TransmitterList, ASaveChangesOnlyNamesAndAddsTheNewAtTheEnd) {
    const std::string text =
        "zone;id;name;note\r\n"
        "1;111111;Kitchen;\"keep, this\"\r\n"
        "2;bad;x;y\r\n"
        "3;222222;Hall\r\n"
        "4;111111;Again;z\r\n";
    std::vector<ListProblem> problems;
    const TransmitterList list = TransmitterList::parse(text, problems);
    ASSERT_EQ(problems.size(), 2U);
    // Kitchen's name is unchanged, Hall's now holds the file's separator, and two IDs are new. The
    // last of these has an empty name.
    const std::string saved = list.write({{0x111111, "Kitchen"},
                                          {0x222222, "Hall; upstairs"},
                                          {0x333333, "Garage"},
                                          {0x444444, ""}});
    // Only Hall's line changes, and its name is quoted because it contains ';'. New entries go at
    // the end with the file's separator and CRLF. Their zone and note cells are left empty.
    EXPECT_EQ(saved,
              "zone;id;name;note\r\n"
              "1;111111;Kitchen;\"keep, this\"\r\n"
              "2;bad;x;y\r\n"
              "3;222222;\"Hall; upstairs\"\r\n"
              "4;111111;Again;z\r\n"
              ";333333;Garage;\r\n"
              ";444444;;\r\n");
    // What was saved reads back as what was given.
    problems.clear();
    // The quoted separator must come back as part of the name, not split into another cell.
    const TransmitterList again = TransmitterList::parse(saved, problems);
    ASSERT_EQ(again.entries().size(), 4U);
    EXPECT_EQ(again.entries()[1].name, "Hall; upstairs");
    EXPECT_EQ(again.entries()[2].name, "Garage");
}

TEST(TransmitterList, NamesGainAColumnAndAnEmptyListStartsWithAHeader) {
    std::vector<ListProblem> problems;
    // The text has no name column and no line end after its last line.
    const TransmitterList noNames = TransmitterList::parse("id\n123456", problems);
    // A name column is added to the header. The file's "\n" is kept, and the last line still ends
    // without one.
    EXPECT_EQ(noNames.write({{0x123456, "Porch"}}), "id,name\n123456,Porch");
    // A list made from nothing writes a header of its own, with CRLF line ends.
    EXPECT_EQ(TransmitterList().write({{0xABCDEF, "Shed"}}), "id,name\r\nABCDEF,Shed\r\n");
    EXPECT_EQ(TransmitterList().write({}), "id,name\r\n");
}

// What a reading tells of a list no site would keep, with the bounds small enough to show.
TEST(TransmitterList, BoundsCutOrRefuseWhatIsTooLargeAndNamesLeaveAsCleanText) {
    ListReading reading;
    reading.limits.lineBytes = 64;
    // The limit counts characters, not bytes: "Back door of the shed" keeps its first nine, "Back
    // door".
    reading.limits.nameCharacters = 9;
    const std::string text =
        "id,name\n"
        "111111," +
        std::string(100, 'x') +
        "\n"                              // a line over the limit
        "222222,Back door of the shed\n"  // a name over the limit
        "333333,Gr\xC3\xBC\xC3\x9F"
        "e\xC3\xBC\xC3\x9F"
        "e\xC3\xBC\xC3\x9F\n"      // cut after ü
        "444444,T\xED\xA0\x80r\n"  // a surrogate
        "555555,'=SUM(1+1)\n"      // a guarded formula
        "\x1B[2J,x\n";             // an escape for an ID
    ListProblems problems;
    const TransmitterList list = TransmitterList::parse(text, problems, reading);
    ASSERT_EQ(list.entries().size(), 4U);
    EXPECT_EQ(list.entries()[0].name, "Back door");
    // The cut falls after the ninth character. Each of those is two bytes but one character, so
    // the result is longer than nine bytes.
    EXPECT_EQ(list.entries()[1].name,
              "Gr\xC3\xBC\xC3\x9F"
              "e\xC3\xBC\xC3\x9F"
              "e\xC3\xBC");
    // Each of the surrogate's three bytes becomes its own replacement character, and this is not
    // told as a problem.
    EXPECT_EQ(list.entries()[2].name, "T\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDr");
    // The apostrophe the file put before the formula is taken off on reading.
    EXPECT_EQ(list.entries()[3].name, "=SUM(1+1)");
    ASSERT_EQ(problems.told.size(), 4U);
    EXPECT_EQ(problems.told[0].line, 2U);
    EXPECT_EQ(problems.told[0].text.rfind("the line is longer than", 0), 0U);
    EXPECT_EQ(problems.told[1].text.rfind("222222's name is longer than 9 characters", 0), 0U);
    EXPECT_EQ(problems.told[2].line, 4U);
    EXPECT_EQ(problems.told[3].line, 7U);
    // The escape byte is shown as the text \x1B in the sentence, so it does not reach a terminal
    // raw.
    EXPECT_EQ(problems.told[3].text.rfind("\"\\x1B[2J\" is not a transmitter ID", 0), 0U)
        << problems.told[3].text;
    // A save writes back every line as it was but the changed name, guarded against formulas.
    const std::string saved = list.write({{0x555555, "+cmd|' /C calc'!A0"}, {0x666666, "@SUM"}});
    EXPECT_NE(saved.find("555555,'+cmd|' /C calc'!A0\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("666666,'@SUM\n"), std::string::npos) << saved;
    // The refused long line goes back out as it was read.
    EXPECT_NE(saved.find("111111," + std::string(100, 'x') + "\n"), std::string::npos);
    ListProblems again;
    // Read with a default reading, the 107-byte line is accepted. That puts 555555 and 666666 at
    // indexes 4 and 5.
    const TransmitterList reread = TransmitterList::parse(saved, again);
    EXPECT_EQ(reread.entries()[4].name, "+cmd|' /C calc'!A0");
    EXPECT_EQ(reread.entries()[5].name, "@SUM");
}

// A list a Western spreadsheet saved as plain CSV is Windows-1252: its names read right, the
// reading says how it was read, and a save writes it back so (lines not changed, byte for byte).
TEST(TransmitterList, AWindows1252ListReadsRightAndIsSavedAsItWas) {
    // The bytes above 0x7F here do not form UTF-8, so the file is read as Windows-1252.
    const std::string text =
        "id;name;zone\r\n"
        "111111;T\xFCr Nord;1\r\n"
        "222222;Caf\xE9 \x80 \x81\x9F;2\r\n"
        "zzz;\xD6l;3\r\n"  // a bad line, kept as it is
        "333333;Keller;4\r\n";
    ListProblems problems;
    const TransmitterList list = TransmitterList::parse(text, problems);
    // The list remembers how it was read, so that write can encode the same way.
    EXPECT_TRUE(list.readAsWindows1252());
    EXPECT_NE(problems.aboutFile.find("read as Windows-1252"), std::string::npos);
    ASSERT_EQ(list.entries().size(), 3U);
    EXPECT_EQ(list.entries()[0].name, "T\xC3\xBCr Nord");
    EXPECT_EQ(list.entries()[1].name, "Caf\xC3\xA9 \xE2\x82\xAC \xC2\x81\xC5\xB8");
    // Unchanged entries give back the original Windows-1252 bytes, not a UTF-8 copy.
    EXPECT_EQ(list.write(list.entries()), text);

    // Starts true, so the false checked below must have been written by write itself.
    bool becameUtf8 = true;
    const std::string saved =
        list.write({{0x333333, "Kellert\xC3\xBCr"}, {0x444444, "Gar\xC3\xA4ge"}}, &becameUtf8);
    EXPECT_FALSE(becameUtf8);
    // Lines before 333333 stay as they were. The two new names are encoded back into the code
    // page, and 444444 is appended with an empty zone.
    EXPECT_EQ(saved, text.substr(0, text.find("333333")) +
                         "333333;Kellert\xFCr;4\r\n444444;Gar\xE4ge;\r\n");

    // A name with a character the code page lacks: the file becomes UTF-8, with its mark, and
    // nothing typed is lost.
    const std::string utf8 = list.write({{0x333333, "\xC5\x81\x61zienka"}}, &becameUtf8);
    // One character outside the code page turns the whole file into UTF-8. Keeping the code page
    // would lose that name.
    EXPECT_TRUE(becameUtf8);
    EXPECT_EQ(utf8, "\xEF\xBB\xBF" + windows1252ToUtf8(text.substr(0, text.find("333333"))) +
                        "333333;\xC5\x81\x61zienka;4\r\n");
    ListProblems again;
    // The byte order mark makes the reread UTF-8, so no note about the file is given.
    EXPECT_FALSE(TransmitterList::parse(utf8, again).readAsWindows1252());
    EXPECT_TRUE(again.aboutFile.empty());
}

// Text that is damaged but shaped like UTF-8, such as a surrogate or an overlong form, counts as
// UTF-8. It is then cleaned rather than read as the code page.
TEST(CleanText, EightBitTextIsToldFromUtf8AndWindows1252GoesBothWays) {
    const struct {
        const char* text;
        bool eightBit;
    } cases[]{
        {"plain ASCII", false},
        {"T\xFCr", true},       // Windows-1252
        {"T\xC3\xBCr", false},  // UTF-8
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xED\xA0\x80",
         false},  // UTF-8 with a damaged sequence
        {"\x80", true},
        {"T\xED\xA0\x80r", false},  // a surrogate: UTF-8's shape, damaged
        {"\xC0\x80", false},        // an overlong NUL
        {"Caf\xE9", true},          // a lead byte at the end, cut
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eightBitText(c.text), c.eightBit) << c.text;
    }
    // Every byte is one character and back, the five undefined ones too.
    std::string all;
    // All 256 byte values, the undefined ones included.
    for (int byte = 0; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    const std::string read = windows1252ToUtf8(all);
    // What the conversion gives is already valid UTF-8, so cleaning it changes nothing.
    EXPECT_EQ(cleanUtf8(read), read);
    EXPECT_EQ(utf8ToWindows1252(read), all);
    // Two characters outside Latin-1 map to single code-page bytes.
    EXPECT_EQ(utf8ToWindows1252("\xE2\x82\xAC\xE2\x84\xA2"), "\x80\x99");
    // A character the code page lacks gives nullopt, not a substitute byte.
    EXPECT_EQ(utf8ToWindows1252("\xC5\x81"), std::nullopt);  // Ł
}

TEST(TransmitterList, AMillionBadLinesAreToldAsTwentyAndACount) {
    std::string text = "id,name\n";
    for (int i = 0; i < 1'000'000; ++i) {
        // Every line's ID starts "zz" and is never valid, so all million lines are problems.
        text += "zz" + std::to_string(i) + ",\n";
    }
    ListProblems problems;
    ListReading reading;
    reading.entriesOnly = true;
    std::size_t looks = 0;
    reading.progress = [&](std::size_t done, std::size_t total) {
        ++looks;
        return done <= total;
    };
    const TransmitterList list = TransmitterList::parse(text, problems, reading);
    EXPECT_TRUE(list.entries().empty());
    EXPECT_EQ(problems.told.size(), 20U);
    // 20 problems told plus 999980 counted makes the 1,000,000 bad lines.
    EXPECT_EQ(problems.more, 999'980U);
    EXPECT_EQ(problems.moreText().rfind("and 999980 more lines", 0), 0U);
    EXPECT_GT(looks, 10U) << "progress is told along the way";
    // A reading told to stop, stops.
    reading.progress = [](std::size_t done, std::size_t) { return done < 100'000; };
    ListProblems unused;
    // The stop is thrown as ListCancelled rather than handed back as a partial list.
    EXPECT_THROW(TransmitterList::parse(text, unused, reading), ListCancelled);
}

TEST(TransmitterList, OnlyARegularFileWithinTheLimitIsRead) {
    // A folder named with the process ID keeps concurrent runs of this test apart.
    const auto where =
        std::filesystem::temp_directory_path() / ("nira7-list-" + std::to_string(::getpid()));
    std::filesystem::create_directories(where);
    // "id,name\n" plus 2001 bytes comes to 2009 bytes, over the 1000-byte limit.
    std::ofstream(where / "large.csv") << "id,name\n" << std::string(2000, '#') << "\n";
    std::ofstream(where / "good.csv") << "id,name\n123456,Porch\n";
    ListReading reading;
    reading.limits.fileBytes = 1000;
    struct Case {
        std::filesystem::path path;
        const char* says;
    };
    std::vector<Case> cases = {
        {where, "it is a folder"},
        {where / "large.csv", "it is 0 MB, more than a list may be"},
        {where / "gone.csv", "it cannot be read"},
    };
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((where / "fifo.csv").c_str(), 0600), 0);
    cases.push_back({where / "fifo.csv", "it is a FIFO"});
    // Both are refused before reading. A FIFO can block on open, and /dev/zero never ends.
    cases.push_back({"/dev/zero", "it is a device"});
#endif
    for (const auto& c : cases) {
        ListProblems problems;
        try {
            TransmitterList::read(c.path, problems, reading);
            ADD_FAILURE() << "read: " << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0U) << e.what();
        }
    }
    ListProblems problems;
    // The same limits still admit a small regular file.
    EXPECT_EQ(TransmitterList::read(where / "good.csv", problems, reading).entries().size(), 1U);
    std::filesystem::remove_all(where);
}

TEST(CleanText, NamesLeaveAsValidUtf8AndSentencesShowControlsEscaped) {
    const struct {
        std::string given;
        std::string clean;
        std::string shown;
    } cases[] = {
        {"Tür", "Tür", "Tür"},
        {"a\xED\xA0\x80"
         "b",
         "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
         "b",
         "a\\xED\\xA0\\x80b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\\xC0\\xAF"},    // an overlong "/"
        {"x\xEF\xB7\x90", "x\xEF\xBF\xBD", "x\xEF\xB7\x90"},       // U+FDD0
        {"\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"\x1B[31mred\x07", "\x1B[31mred\x07", "\\x1B[31mred\\x07"},
        {"\xC2\x9B"
         "2J",
         "\xC2\x9B"
         "2J",
         "\\u009B2J"},  // C1 CSI
        {"line\nnext\ttab\x7F", "line\nnext\ttab\x7F", "line\nnext\ttab\\x7F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanUtf8(c.given), c.clean) << c.given;
        EXPECT_EQ(shownInSentence(c.given), c.shown) << c.given;
    }
    // Cells beginning with =, +, -, @, tab or CR get a leading apostrophe, and unguardedCell takes
    // exactly that apostrophe off again.
    for (const char* formula : {"=1+1", "+1", "-1", "@A1", "\t=1", "\r=1"}) {
        EXPECT_EQ(guardedCell(formula), std::string("'") + formula);
        EXPECT_EQ(unguardedCell(guardedCell(formula)), formula);
    }
    EXPECT_EQ(guardedCell("Front door"), "Front door");
    // An apostrophe not followed by a formula character is kept, so a name that really begins with
    // one survives.
    EXPECT_EQ(unguardedCell("'quoted'"), "'quoted'");
}

}  // namespace
}  // namespace nira::capture
