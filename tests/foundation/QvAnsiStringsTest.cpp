/*
 * Tests the ANSI string list in its abstract form and its concrete form, and after that a few free
 * routines for numbers and text. Many tests walk a table of inputs and expected results, build a
 * new list for each row and compare a snapshot taken with ItemsOf, so rows don't affect one
 * another. Fill loads a list, EventLog counts its notifications, and TVectorStrings supplies a
 * minimal subclass through which the base operations run. The order of setup matters: settings
 * come before the text they govern, and logs are attached after filling when the filling itself
 * must not be counted. Some results are checked outside the process, with Python reading or
 * writing the same bytes, and one check runs in a traced child process.
 */
#include "foundation/QvAnsiStrings.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/RtlBase.h"
#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"

using namespace kw;

namespace {

using Items = std::vector<std::string>;

// Copies the list out through the public Count and Get, so it works on the base class too.
// Comparing the whole vector checks count, order and content at once, and a failure prints both
// sequences.
Items ItemsOf(const TAnsiStrings& list) {
  Items items;
  for (int32_t i = 0; i < list.Count(); ++i) items.push_back(list.Get(i));
  return items;
}

// Adds the items one by one, so an attached log would see the clearing and each addition, and a
// list that is already sorted would place them by rank. Tests that need a given order therefore
// fill first and switch sorting on afterwards.
void Fill(TAnsiStrings& list, const Items& items) {
  list.Clear();
  for (const auto& s : items) list.Add(s);
}

// Converts the message to a narrow string so that it can be compared with plain literals.
std::string Message(const Exception& e) { return plat::U8(e.Message()); }

// Runs body in a child process that this process traces, as a debugger would.
// Returns the body's result, or -1 when the system does not allow tracing here.
int RunTraced(int (*body)()) {
  // The child leaves with _exit, so the leak checker does not run in the traced process.
  const int code = kwtest::RunInChild(false, [body] {
    // Makes the parent the tracer of this process. The exit code 77 is reserved for a refusal, so
    // a body must not return 77 itself or its result would be taken for "tracing not allowed".
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 77;
    return body();
  });
  // A failure to run the child becomes -2, because -1 already means that the test should be
  // skipped. Passing the negative code on could hide a broken run behind a skip.
  if (code < 0) return -2;
  return code == 77 ? -1 : code;
}

// A list of our own on the abstract class, to reach the base operations.
class TVectorStrings : public TAnsiStrings {
 public:
  // A negative index becomes a very large size_t, so at() throws std::out_of_range for it just as
  // it does for an index past the end.
  std::string Get(int32_t index) const override { return items.at(static_cast<size_t>(index)); }
  int32_t GetCount() const override { return static_cast<int32_t>(items.size()); }
  void Clear() override { items.clear(); }
  // There is no range check here: the index must name an existing item, since erase at or past the
  // end is undefined.
  void Delete(int32_t index) override { items.erase(items.begin() + index); }
  // The index may equal the item count, which appends. The view is copied into an own string, so
  // the caller's buffer need not live on.
  void Insert(int32_t index, std::string_view s) override { items.insert(items.begin() + index, std::string(s)); }
  Items items;
};

// Counts the notifications of a list and records the count each one saw.
struct EventLog {
  int changing = 0;
  int changed = 0;
  // One entry per notification, in order of arrival, so a test can tell whether the list had
  // already been changed when the handler ran.
  std::vector<int32_t> countsAtChanging, countsAtChanged;
  // The handlers keep a pointer to this log. Tests declare the log after the list, so the log is
  // destroyed first; that works because a list sends nothing while it is destroyed, as
  // DestructionSendsNoNotification checks.
  void Attach(TAnsiStringList& list) {
    list.SetOnChanging([this](TAnsiStringList& l) {
      ++changing;
      countsAtChanging.push_back(l.Count());
    });
    list.SetOnChange([this](TAnsiStringList& l) {
      ++changed;
      countsAtChanged.push_back(l.Count());
    });
  }
};

}  // namespace

// ---- Format settings ----

TEST(QvAnsiStrings, DefaultsAreStoredWhenFirstRead) {
  TAnsiStringList list;
  // A new list has no setting marked as defined. The order of the reads below matters, because a
  // getter stores its default and sets its flag as a side effect.
  EXPECT_EQ(list.GetDefined(), 0);
  EXPECT_EQ(list.GetDelimiter(), ',');
  EXPECT_EQ(list.GetDefined(), sdDelimiter);
  EXPECT_EQ(list.GetQuoteChar(), '"');
  EXPECT_EQ(list.GetNameValueSeparator(), '=');
  EXPECT_EQ(list.GetLineBreak(), "\r\n");
  EXPECT_FALSE(list.GetStrictDelimiter());
  // Five getters have been called by now, so five flags are set. A getter that returned its
  // default without storing it would leave a gap in this sum.
  EXPECT_EQ(list.GetDefined(), sdDelimiter | sdQuoteChar | sdNameValueSeparator | sdLineBreak | sdStrictDelimiter);

  TAnsiStringList other;
  // Setting a value marks that one setting and leaves the others undefined.
  other.SetQuoteChar('\'');
  EXPECT_EQ(other.GetDefined(), sdQuoteChar);
  EXPECT_EQ(other.GetQuoteChar(), '\'');
}

// ---- Text ----

struct TextCase {
  const char* lineBreak;
  // A std::string rather than a C string, so that a row can hold a zero byte in the middle of its
  // text.
  std::string text;
  Items items;
};

// With the default break "\r\n", a CR, an LF or the pair ends a line. In "a\n\rb" the LF ends "a"
// and the CR ends an empty line, giving {"a", "", "b"}, while "a\r\nb" has one break. A break at
// the very end adds no further item. Any other line break is matched exactly, so with "\n" the CR
// of "a\r\nb\n" stays in the item "a\r", and with an empty break the whole text is one item.
TEST(QvAnsiStrings, SetTextSplitsLines) {
  const TextCase cases[] = {
      {"\r\n", "a\r\nb", {"a", "b"}},
      {"\r\n", "a\r\nb\r\n", {"a", "b"}},
      {"\r\n", "a\rb", {"a", "b"}},
      {"\r\n", "a\nb\n", {"a", "b"}},
      {"\r\n", "a\n\rb", {"a", "", "b"}},
      {"\r\n", "a\r\r\nb", {"a", "", "b"}},
      {"\r\n", "a\r\n\r\n", {"a", ""}},
      {"\r\n", "", {}},
      {"\r\n", "\r\n", {""}},
      {"\r\n", "\n\n", {"", ""}},
      {"\r\n", std::string("x\0y\r\nz", 6), {std::string("x\0y", 3), "z"}},
      {"|", "a|b|", {"a", "b"}},
      {"|", "a\r\nb", {"a\r\nb"}},
      {"|", "||c", {"", "", "c"}},
      {"\n", "a\r\nb\n", {"a\r", "b"}},
      {"<>", "a<>b<c>", {"a", "b<c>"}},
      {"", "a\r\nb", {"a\r\nb"}},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    // The old item must be gone afterwards, which shows that setting the text replaces the content
    // instead of adding to it.
    list.Add("old");
    // The break has to be set before the text, because the split uses the setting in force at that
    // moment.
    list.SetLineBreak(c.lineBreak);
    list.SetTextStr(c.text);
    EXPECT_EQ(ItemsOf(list), c.items) << "line break '" << c.lineBreak << "' text '" << c.text << "'";
  }
}

// The break follows every item, the last one included, so {""} gives "\r\n" and differs from the
// empty list, which gives "". With an empty break the items run together: {"a", "b"} becomes "ab"
// and can't be split again.
TEST(QvAnsiStrings, GetTextEndsEveryLine) {
  const TextCase cases[] = {
      {"\r\n", "a\r\nb\r\n", {"a", "b"}},
      {"\r\n", "", {}},
      {"\r\n", "\r\n", {""}},
      {"|", "a|b|", {"a", "b"}},
      {"", "ab", {"a", "b"}},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    list.SetLineBreak(c.lineBreak);
    Fill(list, c.items);
    EXPECT_EQ(list.GetTextStr(), c.text) << "line break '" << c.lineBreak << "'";
  }
  // Text without a final break gains one on the way through the list, so the text form is not kept
  // byte for byte.
  TAnsiStringList list;
  list.SetTextStr("a\r\nb");
  EXPECT_EQ(list.GetTextStr(), "a\r\nb\r\n");
}

TEST(QvAnsiStrings, GetTextAndSetTextUseZeroTerminatedCopies) {
  TAnsiStringList list;
  Fill(list, {"one", "two"});
  // The caller owns the returned copy through the unique_ptr, so it stays valid whatever happens
  // to the list later.
  const std::unique_ptr<char[]> text = list.GetText();
  EXPECT_STREQ(text.get(), "one\r\ntwo\r\n");
  list.SetText("x\ny");
  EXPECT_EQ(ItemsOf(list), (Items{"x", "y"}));
  // A null pointer counts as empty text and clears the list; it is not an error.
  list.SetText(nullptr);
  EXPECT_EQ(list.Count(), 0);
}

// ---- Delimited text ----

struct DelimitedReadCase {
  // When strict is false, blanks separate items as the delimiter does and are dropped around them.
  // When it is true, they are part of the item.
  bool strict;
  char delimiter;
  char quote;
  std::string text;
  Items items;
};

TEST(QvAnsiStrings, SetDelimitedTextSplitsItems) {
  // A delimiter at the end opens one more empty item: "a," gives {"a", ""}. A closing quote ends
  // its item even without a delimiter, so "\"a\"b,c" gives a, b and c. A quote that is never
  // closed takes the rest of the text, and a doubled quote inside quotes stands for one:
  // "\"ab\"\"" gives ab". A zero byte ends the reading, so "a\0b,c" yields only "a".
  const DelimitedReadCase cases[] = {
      {false, ',', '"', "a, b", {"a", "b"}},
      {true, ',', '"', "a, b", {"a", " b"}},
      {false, ',', '"', "a,,b", {"a", "", "b"}},
      {true, ',', '"', "a,,b", {"a", "", "b"}},
      {false, ',', '"', "a,", {"a", ""}},
      {true, ',', '"', "a,", {"a", ""}},
      {false, ',', '"', "a,,", {"a", "", ""}},
      {false, ',', '"', ",a", {"", "a"}},
      {false, ',', '"', "", {}},
      {true, ',', '"', "", {}},
      {false, ',', '"', "  a  ", {"a"}},
      {true, ',', '"', "  a  ", {"  a  "}},
      {false, ',', '"', "a b", {"a", "b"}},
      {true, ',', '"', "a b", {"a b"}},
      {false, ',', '"', "\t a ,\n b", {"a", "b"}},
      {false, ',', '"', "\"c d\",e", {"c d", "e"}},
      {true, ',', '"', "\"c d\", e", {"c d", " e"}},
      {false, ',', '"', "\"x\"\"y\"", {"x\"y"}},
      {false, ',', '"', "\"abc", {"abc"}},
      {false, ',', '"', "\"ab\"\"", {"ab\""}},
      {false, ',', '"', "\"\"", {""}},
      {false, ',', '"', "\"\",\"\"", {"", ""}},
      {false, ',', '"', "\"a\"b,c", {"a", "b", "c"}},
      {false, ',', '"', "\"a,b\",\"c\r\nd\"", {"a,b", "c\r\nd"}},
      {false, ';', '"', "a;b", {"a", "b"}},
      {false, ';', '"', "a,b", {"a,b"}},
      {false, ',', '\'', "'a b',\"c", {"a b", "\"c"}},
      {false, ',', '"', std::string("a\0b,c", 5), {"a"}},
      {false, ',', '"', "\xE9t\xE9,\xFF", {"\xE9t\xE9", "\xFF"}},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    list.Add("old");
    // All three settings must be in place before the text arrives, since the parse reads them then
    // and the items are not split again when a setting changes later.
    list.SetStrictDelimiter(c.strict);
    list.SetDelimiter(c.delimiter);
    list.SetQuoteChar(c.quote);
    list.SetDelimitedText(c.text);
    EXPECT_EQ(ItemsOf(list), c.items) << "strict " << c.strict << " text '" << c.text << "'";
  }
}

struct DelimitedWriteCase {
  bool strict;
  Items items;
  std::string text;
};

TEST(QvAnsiStrings, GetDelimitedTextQuotesWhereNeeded) {
  // A lone empty item is written as two quotes, because empty text reads back as no items at all;
  // in {"", ""} the comma already tells the two apart, so no quotes are needed. Strict mode leaves
  // blanks and tabs bare, but an item holding the quote character is quoted in both modes. The
  // byte A0 does not count as a blank and stays unquoted.
  const DelimitedWriteCase cases[] = {
      {false, {"a", "b", "c d"}, "a,b,\"c d\""},
      {true, {"a", "b", "c d"}, "a,b,c d"},
      {false, {""}, "\"\""},
      {true, {""}, "\"\""},
      {false, {}, ""},
      {false, {"a", "", "b"}, "a,,b"},
      {false, {"", ""}, ","},
      {false, {"a", ""}, "a,"},
      {false, {"x\"y"}, "\"x\"\"y\""},
      {true, {"x\"y"}, "\"x\"\"y\""},
      {false, {"a,b"}, "\"a,b\""},
      {false, {"tab\there"}, "\"tab\there\""},
      {true, {"tab\there"}, "tab\there"},
      {false, {"line\r\nbreak"}, "\"line\r\nbreak\""},
      {false, {"\xE9t\xE9", "\xA0"}, "\xE9t\xE9,\xA0"},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    list.SetStrictDelimiter(c.strict);
    Fill(list, c.items);
    EXPECT_EQ(list.GetDelimitedText(), c.text) << "strict " << c.strict;
  }
  TAnsiStringList list;
  list.SetDelimiter(';');
  list.SetQuoteChar('\'');
  // The first item is quoted for its delimiter and the second for its apostrophe, which is doubled
  // inside the quotes. With these settings the comma and the double quote would be ordinary
  // characters.
  Fill(list, {"a;b", "it's", "c"});
  EXPECT_EQ(list.GetDelimitedText(), "'a;b';'it''s';c");
}

TEST(QvAnsiStrings, CommaTextOfTheKnownCases) {
  TAnsiStringList list;
  Fill(list, {"a", "b", "c d"});
  EXPECT_EQ(list.GetCommaText(), "a,b,\"c d\"");
  Fill(list, {""});
  EXPECT_EQ(list.GetCommaText(), "\"\"");
  // Items are put in first, so that the count of 0 below shows that empty comma text clears the
  // list.
  Fill(list, {"x", "y"});
  list.SetCommaText("");
  EXPECT_EQ(list.Count(), 0);
  list.SetCommaText("a, b,\"c d\"");
  EXPECT_EQ(ItemsOf(list), (Items{"a", "b", "c d"}));
}

TEST(QvAnsiStrings, ReadingCommaTextKeepsTheSettings) {
  TAnsiStringList list;
  Fill(list, {"a", "b;c"});
  // The semicolon is an ordinary character in comma text, so "b;c" needs no quotes.
  EXPECT_EQ(list.GetCommaText(), "a,b;c");
  EXPECT_EQ(list.GetDefined(), 0);  // the flags are restored as well
  list.SetDelimiter(';');
  list.SetQuoteChar('\'');
  const TAnsiStringsDefinedSet defined = list.GetDefined();
  // The result is the same although the list's own delimiter and quote now differ: reading uses
  // comma and double quote for the call and then puts back the values and flags, as the next
  // checks confirm.
  EXPECT_EQ(list.GetCommaText(), "a,b;c");
  EXPECT_EQ(list.GetDelimiter(), ';');
  EXPECT_EQ(list.GetQuoteChar(), '\'');
  EXPECT_EQ(list.GetDefined(), defined);
  // The same items under the list's own settings. Here the semicolon is the delimiter and forces
  // quotes around the second item.
  EXPECT_EQ(list.GetDelimitedText(), "a;'b;c'");

  // Writing sets comma and double quote for good.
  list.SetCommaText("x,\"y z\"");
  EXPECT_EQ(list.GetDelimiter(), ',');
  EXPECT_EQ(list.GetQuoteChar(), '"');
  EXPECT_EQ(ItemsOf(list), (Items{"x", "y z"}));
}

namespace {

using kwtest::Hex;

// Each argument (hex) is one CSV record; prints the fields of each as hex, "<..>" each, one
// record a line.
constexpr const char* kCsvRead =
    "import csv, io, sys\n"
    "for a in sys.argv[1:]:\n"
    "    rows = list(csv.reader(io.StringIO(bytes.fromhex(a).decode('latin-1'), newline='')))\n"
    "    fields = rows[0] if rows else []\n"
    "    print(''.join('<' + f.encode('latin-1').hex() + '>' for f in fields))\n";

// Each argument: fields as hex separated by "."; prints the csv writer's record as hex.
constexpr const char* kCsvWrite =
    "import csv, io, sys\n"
    "for a in sys.argv[1:]:\n"
    "    fields = [bytes.fromhex(f).decode('latin-1') for f in a.split('.')] if a != '-' else []\n"
    "    out = io.StringIO()\n"
    "    csv.writer(out, lineterminator='').writerow(fields)\n"
    "    print(out.getvalue().encode('latin-1').hex())\n";

}  // namespace

// The comma text written by the list is parsed by Python's csv reader, so quoting is checked
// against an independent reader. Records travel as hex, which keeps line breaks, quotes and high
// bytes intact on the command line, and Python decodes them as latin-1, where one byte is one
// character.
TEST(QvAnsiStrings, CommaTextReadsBackWithPythonCsv) {
  const std::vector<Items> lists = {
      {"a", "b", "c d"},
      {""},
      {"a", "", "b"},
      {"x\"y", "\"", "\"\""},
      {"a,b", ",", "c"},
      {"line\r\nbreak", "tab\tx", " lead", "trail "},
      {"\xE9t\xE9", "\xFF\x80"},
      {"", ""},
  };
  std::vector<std::string> records;
  std::string expected;
  for (const auto& items : lists) {
    TAnsiStringList list;
    Fill(list, items);
    records.push_back(Hex(list.GetCommaText()));
    // The angle brackets make empty fields visible: {""} prints "<>" and {"", ""} prints "<><>",
    // which bare hex could not tell apart.
    for (const auto& s : items) expected += "<" + Hex(s) + ">";
    expected += "\n";
  }
  const auto r = kwtest::RunPython(kCsvRead, records);
  // Asserted first, so that a Python script that failed is reported as such and not as a
  // difference in the output.
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, expected);
}

// The opposite check to the reader test: the list's output must equal the csv writer's record byte
// for byte. This also covers the rule that a single empty field is written as two quotes.
TEST(QvAnsiStrings, CommaTextWithoutBlanksMatchesPythonCsvWriter) {
  // Without characters up to the space the quoting rules agree with the csv module's minimal
  // quoting.
  const std::vector<Items> lists = {
      {"a", "b", "c"}, {""}, {"a", "", "b"}, {"x\"y", "\""}, {"a,b", ","}, {"\xE9", "\xFF"}, {}, {"", ""},
  };
  std::vector<std::string> records;
  std::string expected;
  for (const auto& items : lists) {
    TAnsiStringList list;
    Fill(list, items);
    expected += Hex(list.GetCommaText()) + "\n";
    std::string arg;
    for (size_t i = 0; i < items.size(); ++i) arg += (i ? "." : "") + Hex(items[i]);
    // The list {""} already yields an empty argument, which Python splits into one empty field.
    // The empty list therefore needs a mark of its own, and "-" can't be mistaken for hex.
    records.push_back(items.empty() ? std::string("-") : arg);
  }
  const auto r = kwtest::RunPython(kCsvWrite, records);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, expected);
}

TEST(QvAnsiStrings, DelimitedTextRoundTrips) {
  const std::vector<Items> lists = {
      {"a", "b c", ""}, {"\"q\"", "", "x,y"}, {" a ", "\t"}, {"", "", ""}, {"z"},
  };
  for (bool strict : {false, true}) {
    for (const auto& items : lists) {
      TAnsiStringList list, back;
      list.SetStrictDelimiter(strict);
      // Both sides must use the same mode. The strict writer leaves "b c" bare, and a reader that
      // is not strict would split it into two items.
      back.SetStrictDelimiter(strict);
      Fill(list, items);
      back.SetDelimitedText(list.GetDelimitedText());
      EXPECT_EQ(ItemsOf(back), items) << "strict " << strict << " text " << list.GetDelimitedText();
    }
  }
}

// ---- Sorted lists and duplicates ----

TEST(QvAnsiStrings, SortedAddWithDuplicates) {
  struct Case {
    TDuplicates duplicates;
    bool caseSensitive;
    Items expected;
  };
  // The third row shows that equality follows the case setting: "APPLE" is a new item when case
  // counts, and just the second "apple" is dropped.
  const Case cases[] = {
      {dupIgnore, false, {"apple", "banana"}},
      {dupAccept, false, {"apple", "apple", "APPLE", "banana"}},
      {dupIgnore, true, {"apple", "APPLE", "banana"}},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    // The policy and the case rule are set before the items are added, because they decide on each
    // addition to a sorted list.
    list.SetDuplicates(c.duplicates);
    list.SetCaseSensitive(c.caseSensitive);
    list.SetSorted(true);
    list.Add("banana");
    list.Add("apple");
    // The list holds apple and banana at this point, so under dupIgnore without case, adding
    // "APPLE" must return 0, the place of the existing item, and leave the count at 2.
    const int32_t countBefore = list.Count();
    const int32_t index = list.Add("APPLE");
    if (c.duplicates == dupIgnore && !c.caseSensitive) {
      EXPECT_EQ(index, 0);
      EXPECT_EQ(list.Count(), countBefore);
    }
    list.Add("apple");
    // Case-insensitive items of equal rank may stand in any order; compare case-blind then.
    Items got = ItemsOf(list), want = c.expected;
    if (!c.caseSensitive) {
      for (auto* v : {&got, &want})
        for (auto& s : *v) std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    }
    EXPECT_EQ(got, want) << "duplicates " << c.duplicates << " case sensitive " << c.caseSensitive;
  }
}

// The policy is not set, so this also covers the default, which ignores duplicates. The second
// call returns the place of the existing item, and both the string "x" and its object stay as they
// were; the new object is dropped.
TEST(QvAnsiStrings, SortedDupIgnoreKeepsObjectOfTheFirst) {
  TAnsiStringList list;
  list.SetSorted(true);
  int a = 0, b = 0;
  EXPECT_EQ(list.AddObject("x", &a), 0);
  EXPECT_EQ(list.AddObject("X", &b), 0);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetObject(0), &a);
  EXPECT_EQ(list.Get(0), "x");
}

// "B" equals "b" because case is ignored by default. The error is raised before anything is
// inserted, so the list still holds its two items.
TEST(QvAnsiStrings, SortedDupErrorRaises) {
  TAnsiStringList list;
  list.SetDuplicates(dupError);
  list.SetSorted(true);
  list.Add("b");
  list.Add("a");
  try {
    list.Add("B");
    FAIL() << "no exception";
  } catch (const EStringListError& e) {
    EXPECT_EQ(Message(e), "String list does not allow duplicates");
  }
  EXPECT_EQ(ItemsOf(list), (Items{"a", "b"}));
}

TEST(QvAnsiStrings, FindOnEmptyList) {
  TAnsiStringList list;
  list.SetSorted(true);
  // Starts at a value that can't be a result, to show that Find sets the index even when it finds
  // nothing. For an empty list that is 0, the place where the item would be inserted.
  int32_t index = 99;
  EXPECT_FALSE(list.Find("a", index));
  EXPECT_EQ(index, 0);
}

// Find is a binary search whose result depends on the policy. In {a, b, b, b, c} the first probe
// is (0 + 4) / 2 = 2, which is a "b", and there the search stops unless duplicates are accepted;
// then it goes on to the first equal item, at 1. When nothing matches, the index is the place of
// insertion: "bb" belongs between the last "b" and "c", at 4, and "z" at 5, one past the end.
TEST(QvAnsiStrings, FindPositionsWithDuplicates) {
  struct Case {
    TDuplicates duplicates;
    const char* s;
    bool found;
    int32_t index;
  };
  const Case cases[] = {
      {dupAccept, "b", true, 1},   // first of the equal ones
      {dupAccept, "B", true, 1},
      {dupIgnore, "b", true, 2},   // the first probe that hits
      {dupError, "b", true, 2},
      {dupAccept, "a", true, 0},
      {dupAccept, "c", true, 4},
      {dupAccept, "0", false, 0},
      {dupAccept, "bb", false, 4},
      {dupAccept, "z", false, 5},
      {dupIgnore, "z", false, 5},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    // The list has to be built with duplicates accepted, or the repeated "b" would be dropped.
    // Switching the policy afterwards leaves the items alone and changes only how Find behaves.
    list.SetDuplicates(dupAccept);
    list.SetSorted(true);
    for (const char* s : {"c", "b", "a", "b", "b"}) list.Add(s);
    ASSERT_EQ(ItemsOf(list), (Items{"a", "b", "b", "b", "c"}));
    list.SetDuplicates(c.duplicates);
    int32_t index = -5;
    EXPECT_EQ(list.Find(c.s, index), c.found) << c.s;
    EXPECT_EQ(index, c.index) << c.s << " duplicates " << c.duplicates;
  }
}

// Unsorted, the first match from the front wins, so "ALPHA" finds "Alpha" at 1 and not "alpha" at
// 3. The repeated name is accepted while the list is unsorted, and sorting doesn't remove it.
TEST(QvAnsiStrings, IndexOfSortedAndUnsorted) {
  TAnsiStringList list;
  Fill(list, {"delta", "Alpha", "charlie", "alpha"});
  EXPECT_EQ(list.IndexOf("ALPHA"), 1);
  EXPECT_EQ(list.IndexOf("echo"), -1);
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf("alpha"), 3);
  EXPECT_EQ(list.IndexOf("ALPHA"), -1);
  list.SetCaseSensitive(false);
  list.SetSorted(true);
  // The order is now the two alphas, then charlie and delta. The index 2 shows that both alphas
  // survived the sorting.
  EXPECT_EQ(list.IndexOf("CHARLIE"), 2);
  EXPECT_EQ(list.IndexOf("bravo"), -1);
}

TEST(QvAnsiStrings, LocaleOrderIsNotByteOrder) {
  TAnsiStringList list;
  Fill(list, {"c", "B", "a"});
  list.Sort();
  EXPECT_EQ(ItemsOf(list), (Items{"a", "B", "c"}));  // byte order: B a c
  EXPECT_LT(list.CompareStrings("a", "B"), 0);
  EXPECT_LT(list.CompareStrings("B", "c"), 0);
  EXPECT_EQ(list.CompareStrings("abc", "ABC"), 0);
  EXPECT_GT(list.CompareStrings("b", "A"), 0);
  // Accented letters sort with their base letter (1252 bytes: E9 is e acute).
  Fill(list, {"f", "\xE9t\xE9", "d"});
  list.Sort();
  EXPECT_EQ(ItemsOf(list), (Items{"d", "\xE9t\xE9", "f"}));
}

// Case decides only between strings that are otherwise equal, with the small letter first: "a"
// before "A", yet "a" still before "B". This is not byte order, which would put all capitals
// first.
TEST(QvAnsiStrings, CaseSensitiveComparison) {
  TAnsiStringList list;
  list.SetCaseSensitive(true);
  EXPECT_NE(list.CompareStrings("abc", "ABC"), 0);
  EXPECT_LT(list.CompareStrings("a", "B"), 0);
  Fill(list, {"B", "b", "A", "a"});
  list.Sort();
  EXPECT_EQ(ItemsOf(list), (Items{"a", "A", "b", "B"}));

  // The base class always ignores case.
  TVectorStrings base;
  EXPECT_EQ(base.CompareStrings("abc", "ABC"), 0);
  EXPECT_LT(base.CompareStrings("a", "B"), 0);
}

// A sorted list is searched by halving, so its order must agree with the comparison in force.
// Changing the case rule therefore has to sort again at once, or later searches could miss items.
TEST(QvAnsiStrings, CaseSensitiveResortsASortedList) {
  TAnsiStringList list;
  list.SetDuplicates(dupAccept);
  list.SetSorted(true);
  // While case is ignored, "B" and "b" are equal and may stand in either order; after the switch
  // their order is fixed.
  for (const char* s : {"B", "a", "b", "A"}) list.Add(s);
  EventLog log;
  log.Attach(list);
  list.SetCaseSensitive(true);
  EXPECT_TRUE(list.GetSorted());
  EXPECT_EQ(ItemsOf(list), (Items{"a", "A", "b", "B"}));
  EXPECT_EQ(log.changed, 1);
  list.SetCaseSensitive(true);  // no change, no sort
  EXPECT_EQ(log.changed, 1);
}

TEST(QvAnsiStrings, SortOnlyWhenNotSorted) {
  TAnsiStringList list;
  Fill(list, {"c", "a", "b"});
  list.SetSorted(true);
  EXPECT_EQ(ItemsOf(list), (Items{"a", "b", "c"}));
  // Exchange changes the order but leaves the sorted flag set, so the list is now c, b, a and
  // still claims to be sorted. To put it in order again, the flag must be cleared before Sort, as
  // the steps below do.
  list.Exchange(0, 2);  // allowed on sorted lists
  EventLog log;
  log.Attach(list);
  list.Sort();  // a sorted list is not sorted again
  EXPECT_EQ(ItemsOf(list), (Items{"c", "b", "a"}));
  EXPECT_EQ(log.changing, 0);
  list.SetSorted(false);  // only clears the flag
  EXPECT_EQ(ItemsOf(list), (Items{"c", "b", "a"}));
  EXPECT_EQ(log.changing, 0);
  list.Sort();
  EXPECT_EQ(ItemsOf(list), (Items{"a", "b", "c"}));
  EXPECT_EQ(log.changing, 1);
  EXPECT_EQ(log.changed, 1);

  TAnsiStringList one;
  EventLog oneLog;
  oneLog.Attach(one);
  one.Add("x");
  one.Sort();  // fewer than two items: nothing
  // The one notification comes from Add; Sort sent none.
  EXPECT_EQ(oneLog.changing, 1);
}

TEST(QvAnsiStrings, SortLargeListKeepsEveryItemInOrder) {
  // A fixed seed gives the same strings on every run, so a failure can be repeated. Short strings
  // from ten characters produce many that are equal when case is ignored, which tests the sort
  // with runs of equal items.
  std::mt19937 rng(12345);
  Items items;
  for (int i = 0; i < 600; ++i) {
    std::string s;
    const int len = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < len; ++k) s += "aAbBcC01 -"[rng() % 10];
    items.push_back(s);
  }
  TAnsiStringList list;
  Fill(list, items);
  list.Sort();
  // Checking neighbours is enough to prove the order. Zero is accepted because equal items may
  // stand in any order.
  for (int32_t i = 1; i < list.Count(); ++i)
    ASSERT_LE(list.CompareStrings(list.Get(i - 1), list.Get(i)), 0) << i;
  // An ordered list could still have lost or doubled an item. Sorting both copies by bytes and
  // comparing them rules that out without depending on the order of equal items.
  Items got = ItemsOf(list);
  std::sort(got.begin(), got.end());
  std::sort(items.begin(), items.end());
  EXPECT_EQ(got, items);
}

TEST(QvAnsiStrings, CustomSortWithCallersComparison) {
  TAnsiStringList list;
  Fill(list, {"ccc", "a", "bb", "dddd"});
  int a = 1, b = 2, c = 3, d = 4;
  list.PutObject(0, &c);
  list.PutObject(1, &a);
  list.PutObject(2, &b);
  list.PutObject(3, &d);
  // The callback gets the list and two indices, not strings, and reads the items itself. A
  // negative result puts i first, so subtracting the size of i from that of j sorts by falling
  // length: for "a" and "dddd" the result is 4 - 1 = 3, and "a" goes behind.
  list.CustomSort([](TAnsiStringList& l, int32_t i, int32_t j) {
    return static_cast<int>(l.Get(j).size()) - static_cast<int>(l.Get(i).size());
  });
  EXPECT_EQ(ItemsOf(list), (Items{"dddd", "ccc", "bb", "a"}));
  EXPECT_EQ(list.GetObject(0), &d);  // objects travel with their strings
  EXPECT_EQ(list.GetObject(3), &a);
}

// The resulting order has no meaning here, so it isn't checked; what counts is that the sort ends
// and that the same fifty items are there afterwards. The third comparison gives random values
// from -1 to 1, so repeated questions about one pair can get different answers.
TEST(QvAnsiStrings, CustomSortSurvivesInconsistentComparisons) {
  // Comparisons that are never 0, even for an item against itself, must neither run off the
  // list nor lose items.
  std::mt19937 rng(7);
  const std::vector<TAnsiStringListSortCompare> compares = {
      [](TAnsiStringList&, int32_t, int32_t) { return -1; },
      [](TAnsiStringList&, int32_t, int32_t) { return 1; },
      [&rng](TAnsiStringList&, int32_t, int32_t) { return static_cast<int>(rng() % 3) - 1; },
  };
  for (const auto& compare : compares) {
    Items items;
    for (int i = 0; i < 50; ++i) items.push_back(std::to_string(i));
    TAnsiStringList list;
    Fill(list, items);
    list.CustomSort(compare);
    Items got = ItemsOf(list);
    std::sort(got.begin(), got.end());
    std::sort(items.begin(), items.end());
    EXPECT_EQ(got, items);
  }
}

// ---- Notifications ----

TEST(QvAnsiStrings, ChangingAndChangedCounts) {
  struct Case {
    const char* name;
    // A plain function pointer, so the actions can't capture anything; those that need a second
    // list build it inside.
    void (*action)(TAnsiStringList&);
    // One number for both events, because every action must send them in pairs.
    int expected;
  };
  // Actions that touch several items still send one pair, and so does an update that changes
  // nothing. An action that finds nothing to do, such as deleting at an index that doesn't exist,
  // sends none.
  const Case cases[] = {
      {"Add", [](TAnsiStringList& l) { l.Add("x"); }, 1},
      {"Insert", [](TAnsiStringList& l) { l.Insert(0, "x"); }, 1},
      {"Put", [](TAnsiStringList& l) { l.Put(0, "x"); }, 1},
      {"PutObject", [](TAnsiStringList& l) { l.PutObject(0, &l); }, 1},
      {"Delete", [](TAnsiStringList& l) { l.Delete(0); }, 1},
      {"Delete out of range", [](TAnsiStringList& l) { l.Delete(7); }, 0},
      {"Exchange", [](TAnsiStringList& l) { l.Exchange(0, 1); }, 1},
      {"Move", [](TAnsiStringList& l) { l.Move(0, 2); }, 1},
      {"Clear", [](TAnsiStringList& l) { l.Clear(); }, 1},
      {"Sort", [](TAnsiStringList& l) { l.Sort(); }, 1},
      {"SetTextStr", [](TAnsiStringList& l) { l.SetTextStr("a\r\nb\r\nc"); }, 1},
      {"SetCommaText", [](TAnsiStringList& l) { l.SetCommaText("a,b,c"); }, 1},
      {"AddStrings", [](TAnsiStringList& l) {
         TAnsiStringList s;
         s.Add("1");
         s.Add("2");
         // The target already holds three items, so this runs the path that adds one by one inside
         // a single update; an empty target would send nothing, as
         // AddStringsFastPathCopiesInOneStep shows.
         l.AddStrings(s);
       }, 1},
      {"Assign", [](TAnsiStringList& l) {
         TAnsiStringList s;
         s.Add("1");
         l.Assign(s);
       }, 1},
      {"BeginUpdate and three Adds", [](TAnsiStringList& l) {
         l.BeginUpdate();
         l.Add("1");
         l.Add("2");
         l.Add("3");
         l.EndUpdate();
       }, 1},
      {"nested BeginUpdate", [](TAnsiStringList& l) {
         // Updates are counted. After the inner EndUpdate the outer one is still open, so the
         // Delete stays silent too, and one pair covers the whole block.
         l.BeginUpdate();
         l.BeginUpdate();
         l.Add("1");
         l.EndUpdate();
         l.Delete(0);
         l.EndUpdate();
       }, 1},
      {"empty update", [](TAnsiStringList& l) {
         l.BeginUpdate();
         l.EndUpdate();
       }, 1},
      {"Get", [](TAnsiStringList& l) { (void)l.Get(0); }, 0},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    // Filled before the log is attached, so the counts below belong to the action alone. The
    // reversed order gives the Sort case real work to do.
    Fill(list, {"c", "b", "a"});
    EventLog log;
    log.Attach(list);
    c.action(list);
    EXPECT_EQ(log.changing, c.expected) << c.name;
    EXPECT_EQ(log.changed, c.expected) << c.name;
  }
}

// Changing comes before the change and changed after it. For two additions and one deletion the
// counts seen are 0, 1, 2 before and 1, 2, 1 after.
TEST(QvAnsiStrings, ChangingSeesOldStateChangedSeesNew) {
  TAnsiStringList list;
  EventLog log;
  log.Attach(list);
  list.Add("a");
  list.Add("b");
  list.Delete(0);
  EXPECT_EQ(log.countsAtChanging, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(log.countsAtChanged, (std::vector<int32_t>{1, 2, 1}));
  list.Clear();
  list.Clear();  // already empty: no notification
  // Three pairs from the steps above and one from the first Clear make four.
  EXPECT_EQ(log.changing, 4);
}

TEST(QvAnsiStrings, DestructionSendsNoNotification) {
  // Lives outside the inner block, so it can still be read after the list is gone. The list is not
  // empty when it is destroyed, so it has content it could have reported.
  int calls = 0;
  {
    TAnsiStringList list;
    list.Add("a");
    list.SetOnChange([&](TAnsiStringList&) { ++calls; });
    list.SetOnChanging([&](TAnsiStringList&) { ++calls; });
  }
  EXPECT_EQ(calls, 0);
}

// ---- AddStrings and Assign ----

TEST(QvAnsiStrings, AddStringsFastPathCopiesInOneStep) {
  TAnsiStringList source;
  int a = 0, b = 0;
  source.AddObject("one", &a);
  source.AddObject("two", &b);
  source.AddObject("three", nullptr);
  // More room than the three items need, so the capacity check on the target shows that the
  // storage was taken over as a whole and not grown by adding.
  source.SetCapacity(10);
  TAnsiStringList target;
  EventLog log;
  log.Attach(target);
  target.AddStrings(source);
  // An empty, unsorted target taking items from a list of the same class gets them without any
  // notification. Code that relies on change events will not notice this case.
  EXPECT_EQ(log.changing, 0);
  EXPECT_EQ(log.changed, 0);
  EXPECT_EQ(target.GetCapacity(), 10);
  EXPECT_EQ(ItemsOf(target), (Items{"one", "two", "three"}));
  EXPECT_EQ(target.GetObject(0), &a);
  EXPECT_EQ(target.GetObject(1), &b);
  // A real copy: changing one list leaves the other.
  target.Put(0, "changed");
  EXPECT_EQ(source.Get(0), "one");
  target.Add("four");
  EXPECT_EQ(source.Count(), 3);
}

// The one-step copy doesn't apply when the target has items, when it is sorted, or when the source
// is another kind of list. The items then go through the ordinary adding inside one update, which
// keeps the sorted order and sends one pair of events.
TEST(QvAnsiStrings, AddStringsOtherwiseAddsOneByOne) {
  TAnsiStringList source;
  Fill(source, {"b", "a"});
  int x = 0;
  source.PutObject(0, &x);

  TAnsiStringList nonEmpty;
  nonEmpty.Add("z");
  EventLog log;
  log.Attach(nonEmpty);
  nonEmpty.AddStrings(source);
  EXPECT_EQ(ItemsOf(nonEmpty), (Items{"z", "b", "a"}));
  EXPECT_EQ(nonEmpty.GetObject(1), &x);
  EXPECT_EQ(log.changing, 1);
  // The first Add grew the capacity from 0 to 4, and three items fit into that.
  EXPECT_EQ(nonEmpty.GetCapacity(), 4);

  TAnsiStringList sorted;
  sorted.SetSorted(true);
  sorted.AddStrings(source);
  EXPECT_EQ(ItemsOf(sorted), (Items{"a", "b"}));
  // The object belonged to "b", the first item of the source, and has moved with it to place 1.
  EXPECT_EQ(sorted.GetObject(1), &x);

  TVectorStrings vector;
  vector.items = {"v1", "v2"};
  TAnsiStringList fromBase;
  EventLog baseLog;
  baseLog.Attach(fromBase);
  fromBase.AddStrings(vector);
  EXPECT_EQ(ItemsOf(fromBase), (Items{"v1", "v2"}));
  EXPECT_EQ(baseLog.changing, 1);

  // A list added to itself doubles.
  nonEmpty.AddStrings(nonEmpty);
  EXPECT_EQ(ItemsOf(nonEmpty), (Items{"z", "b", "a", "z", "b", "a"}));
}

TEST(QvAnsiStrings, AssignCopiesItemsAndSettings) {
  TAnsiStringList source;
  source.SetDelimiter(';');
  source.SetLineBreak("\n");
  source.SetStrictDelimiter(true);
  int obj = 0;
  source.AddObject("a b", &obj);
  source.Add("c");
  TAnsiStringList target;
  Fill(target, {"old1", "old2"});
  // The target's own setting must not survive: Assign takes over the source's settings together
  // with the record of which ones are defined.
  target.SetQuoteChar('\'');
  target.Assign(source);
  EXPECT_EQ(ItemsOf(target), (Items{"a b", "c"}));
  EXPECT_EQ(target.GetObject(0), &obj);
  // Compared before the reads below, because reading an undefined setting stores its default and
  // changes the flags.
  EXPECT_EQ(target.GetDefined(), source.GetDefined());
  // Strict mode and the semicolon both come from the source; without strict mode "a b" would be
  // quoted.
  EXPECT_EQ(target.GetDelimitedText(), "a b;c");
  EXPECT_EQ(target.GetTextStr(), "a b\nc\n");
  EXPECT_EQ(target.GetQuoteChar(), '"');  // source had none: the default again

  target.Assign(target);  // assigning to itself keeps the list
  EXPECT_EQ(ItemsOf(target), (Items{"a b", "c"}));
}

// ---- Indices and errors ----

TEST(QvAnsiStrings, OutOfRangeReadsAndDeletesAreSilent) {
  TAnsiStringList list;
  Fill(list, {"a", "b", "c"});
  // One index well past the end, one equal to the count and one negative, to cover both edges.
  for (int32_t index : {5, 3, -1}) {
    EXPECT_EQ(list.Get(index), "") << index;
    EXPECT_EQ(list.GetObject(index), nullptr) << index;
    list.Delete(index);
    EXPECT_EQ(list.Count(), 3) << index;
  }
}

// Writing outside the list raises, whereas reading and deleting there are silent. The message
// names the index at fault, so Exchange(0, 9) reports 9 and not the valid first one. Insert
// accepts an index equal to the count, which appends, so its first bad index is 4, while PutObject
// and Move already refuse 3. A capacity below the item count is refused as well, because it would
// cut items off.
TEST(QvAnsiStrings, OutOfRangeWritesRaise) {
  struct Case {
    const char* name;
    void (*action)(TAnsiStringList&);
    const char* message;
  };
  const Case cases[] = {
      {"Put", [](TAnsiStringList& l) { l.Put(5, "x"); }, "List index out of bounds (5)"},
      {"Put -1", [](TAnsiStringList& l) { l.Put(-1, "x"); }, "List index out of bounds (-1)"},
      {"PutObject", [](TAnsiStringList& l) { l.PutObject(3, nullptr); }, "List index out of bounds (3)"},
      {"Exchange first", [](TAnsiStringList& l) { l.Exchange(4, 0); }, "List index out of bounds (4)"},
      {"Exchange second", [](TAnsiStringList& l) { l.Exchange(0, 9); }, "List index out of bounds (9)"},
      {"Insert", [](TAnsiStringList& l) { l.Insert(4, "x"); }, "List index out of bounds (4)"},
      {"InsertObject", [](TAnsiStringList& l) { l.InsertObject(-2, "x", nullptr); }, "List index out of bounds (-2)"},
      {"Move from", [](TAnsiStringList& l) { l.Move(7, 0); }, "List index out of bounds (7)"},
      {"Move to", [](TAnsiStringList& l) { l.Move(0, 3); }, "List index out of bounds (3)"},
      {"SetCapacity", [](TAnsiStringList& l) { l.SetCapacity(2); }, "List capacity out of bounds (2)"},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    Fill(list, {"a", "b", "c"});
    try {
      c.action(list);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const EStringListError& e) {
      EXPECT_EQ(Message(e), c.message) << c.name;
    }
    EXPECT_EQ(ItemsOf(list), (Items{"a", "b", "c"})) << c.name;
  }
}

// Writing at a chosen place could break the order that Find depends on, so it raises and leaves
// the list as it was. Exchange is the exception; SortOnlyWhenNotSorted covers it.
TEST(QvAnsiStrings, SortedListRefusesPlacedWrites) {
  struct Case {
    const char* name;
    void (*action)(TAnsiStringList&);
  };
  const Case cases[] = {
      {"Insert", [](TAnsiStringList& l) { l.Insert(0, "x"); }},
      {"InsertObject", [](TAnsiStringList& l) { l.InsertObject(1, "x", nullptr); }},
      {"Put", [](TAnsiStringList& l) { l.Put(0, "x"); }},
      {"Move", [](TAnsiStringList& l) { l.Move(0, 2); }},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    Fill(list, {"a", "b", "c"});
    list.SetSorted(true);
    try {
      c.action(list);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const EStringListError& e) {
      EXPECT_EQ(Message(e), "Operation not allowed on sorted list") << c.name;
    }
    EXPECT_EQ(ItemsOf(list), (Items{"a", "b", "c"})) << c.name;
  }
  TAnsiStringList list;
  list.SetSorted(true);
  list.Add("b");
  int x = 0;
  list.PutObject(0, &x);  // objects can still be set
  EXPECT_EQ(list.GetObject(0), &x);
}

namespace {

// Runs in the child process, where a failed test assertion would not reach the parent's result. It
// counts failures instead and returns 0 or 1, which travels back as the exit code.
int TracedOutOfRangeChecks() {
  TAnsiStringList list;
  Fill(list, {"a", "b", "c"});
  int failures = 0;
  // Counts a failure when the action raises nothing or when the message differs. The increment
  // after the call is reached only if no exception was thrown.
  auto expectRaise = [&](auto&& action, const char* message) {
    try {
      action();
      ++failures;
    } catch (const EStringListError& e) {
      if (Message(e) != message) ++failures;
    }
  };
  expectRaise([&] { (void)list.Get(5); }, "List index out of bounds (5)");
  expectRaise([&] { (void)list.GetObject(-1); }, "List index out of bounds (-1)");
  expectRaise([&] { list.Delete(3); }, "List index out of bounds (3)");
  // The refused calls must have left the list untouched.
  if (list.Count() != 3 || list.Get(2) != "c") ++failures;
  return failures == 0 ? 0 : 1;
}

}  // namespace

// The same calls that are silent in OutOfRangeReadsAndDeletesAreSilent raise when the process is
// being traced. A result of -2 or 1 fails the test; only a system that forbids tracing skips it.
TEST(QvAnsiStrings, OutOfRangeReadsRaiseUnderADebugger) {
  const int r = RunTraced(&TracedOutOfRangeChecks);
  if (r == -1) GTEST_SKIP() << "tracing not allowed here";
  EXPECT_EQ(r, 0);
}

TEST(QvAnsiStrings, InsertAtEveryPlace) {
  TAnsiStringList list;
  list.Insert(0, "b");
  list.Insert(0, "a");
  // The index equals the count here, so this appends; the next call then puts "c" before "d".
  list.Insert(2, "d");
  list.Insert(2, "c");
  EXPECT_EQ(ItemsOf(list), (Items{"a", "b", "c", "d"}));
  list.Append("e");
  EXPECT_EQ(list.Get(4), "e");
}

TEST(QvAnsiStrings, MoveExchangeAndObjects) {
  TAnsiStringList list;
  int a = 0, b = 0, c = 0;
  list.AddObject("a", &a);
  list.AddObject("b", &b);
  list.AddObject("c", &c);
  // The second index is the place the item has after the move: taking "a" out leaves b, c, and
  // putting it back at 2 gives b, c, a.
  list.Move(0, 2);
  EXPECT_EQ(ItemsOf(list), (Items{"b", "c", "a"}));
  EXPECT_EQ(list.GetObject(2), &a);
  list.Move(2, 0);
  EXPECT_EQ(ItemsOf(list), (Items{"a", "b", "c"}));
  list.Move(1, 1);
  list.Exchange(0, 2);
  EXPECT_EQ(ItemsOf(list), (Items{"c", "b", "a"}));
  EXPECT_EQ(list.GetObject(0), &c);
  EXPECT_EQ(list.IndexOfObject(&a), 2);
  // Every item has an object here, so a search for null finds nothing.
  EXPECT_EQ(list.IndexOfObject(nullptr), -1);
  list.Exchange(1, 1);
  EXPECT_EQ(list.Get(1), "b");
}

// The subclass supplies just reading, counting, clearing, deleting and inserting, so Put,
// Exchange, Move and the text functions run on what the base class builds from those. It stores no
// objects, so GetObject gives null, and the capacity equals the count.
TEST(QvAnsiStrings, BaseClassOperations) {
  TVectorStrings list;
  list.items = {"a", "b", "c"};
  EXPECT_EQ(list.GetCapacity(), 3);
  EXPECT_EQ(list.GetObject(0), nullptr);
  list.Put(1, "B");
  list.Exchange(0, 2);
  EXPECT_EQ(list.items, (Items{"c", "B", "a"}));
  list.Move(0, 2);
  EXPECT_EQ(list.items, (Items{"B", "a", "c"}));
  EXPECT_EQ(list.AddObject("d", &list), 3);
  // The match is "B" at the front, since the base comparison ignores case.
  EXPECT_EQ(list.IndexOf("b"), 0);
  list.SetCommaText("x,\"y z\"");
  EXPECT_EQ(list.items, (Items{"x", "y z"}));
}

// An item's name is the text before its first separator, compared without case, and the separator
// can be changed. With '=' the item "b:2" has no separator and is passed over, so "b" finds "B=2"
// at 2; with ':' it is found at 1. "=empty" has an empty name, so searching for "" gives 4.
TEST(QvAnsiStrings, IndexOfName) {
  struct Case {
    char separator;
    const char* name;
    int32_t index;
  };
  const Case cases[] = {
      {'=', "b", 2},    // "b" has no separator and never matches
      {'=', "B", 2},
      {'=', "a", 0},
      {'=', "key", 3},  // part before the first separator only
      {'=', "", 4},
      {'=', "x", -1},
      {':', "b", 1},
      {':', "a", -1},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    Fill(list, {"a=1", "b:2", "B=2", "key=v=w", "=empty"});
    list.SetNameValueSeparator(c.separator);
    EXPECT_EQ(list.IndexOfName(c.name), c.index) << c.separator << " " << c.name;
  }
}

// Objects don't take part in the comparison, but case does, unlike in the default sorting and
// searching. The other list may be of another class, since only its strings are compared.
TEST(QvAnsiStrings, EqualsComparesStringsBytewise) {
  TAnsiStringList a, b;
  Fill(a, {"x", "y"});
  Fill(b, {"x", "y"});
  int obj = 0;
  b.PutObject(0, &obj);
  EXPECT_TRUE(a.Equals(b));
  b.Put(1, "Y");
  EXPECT_FALSE(a.Equals(b));
  b.Put(1, "y");
  b.Add("z");
  EXPECT_FALSE(a.Equals(b));
  TVectorStrings v;
  v.items = {"x", "y"};
  EXPECT_TRUE(a.Equals(v));
}

// An enumerator starts before the first item, so MoveNext has to succeed before GetCurrent is
// read. On an empty list the first call already returns false, and at the end it keeps returning
// false.
TEST(QvAnsiStrings, Enumerator) {
  TAnsiStringList list;
  auto empty = list.GetEnumerator();
  EXPECT_FALSE(empty->MoveNext());
  Fill(list, {"a", "b", "c"});
  auto e = list.GetEnumerator();
  Items seen;
  while (e->MoveNext()) seen.push_back(e->GetCurrent());
  EXPECT_EQ(seen, (Items{"a", "b", "c"}));
  EXPECT_FALSE(e->MoveNext());
}

// ---- Capacity ----

TEST(QvAnsiStrings, CapacityGrowsByTheRule) {
  TAnsiStringList list;
  std::vector<int32_t> capacities;
  for (int i = 0; i < 100; ++i) {
    const int32_t before = list.GetCapacity();
    list.Add(std::to_string(i));
    if (list.GetCapacity() != before) capacities.push_back(list.GetCapacity());
  }
  // Up to a capacity of 8 the list grows by 4, above that and up to 64 by 16, and beyond 64 by a
  // quarter, rounded down: 60 + 16 = 76, 76 + 19 = 95, 95 + 23 = 118.
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
  list.Clear();
  EXPECT_EQ(list.GetCapacity(), 0);
}

TEST(QvAnsiStrings, SetCapacityKeepsTheItems) {
  TAnsiStringList list;
  Fill(list, {"a", "b"});
  list.SetCapacity(50);
  EXPECT_EQ(list.GetCapacity(), 50);
  // Equal to the count, the smallest capacity the list accepts. The next Add finds it full and
  // grows by 4, to 6.
  list.SetCapacity(2);
  EXPECT_EQ(ItemsOf(list), (Items{"a", "b"}));
  list.Add("c");
  EXPECT_EQ(list.GetCapacity(), 6);
}

// ---- Streams and files ----

TEST(QvAnsiStrings, LoadFromStreamKeepsTheBytes) {
  TAnsiStringList list;
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // escape before it. The three leading bytes are kept as part of the first item and not removed
  // as a mark.
  TAnsiMemoryStream bom(std::string("\xEF\xBB\xBF" "a", 4));
  list.LoadFromStream(bom);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Get(0), "\xEF\xBB\xBF" "a");

  // From the current position to the end, bytes of every value.
  std::string bytes = "skip";
  // CR and LF are left out because they would split the line, which leaves 254 values. The zero
  // byte is among them and must not end the text.
  for (int c = 0; c < 256; ++c)
    if (c != '\r' && c != '\n') bytes += static_cast<char>(c);
  bytes += "\r\nlast";
  TAnsiMemoryStream stream(bytes);
  // Skips the four bytes of "skip", which shows that loading starts at the current position and
  // not at the beginning.
  stream.SetPosition(4);
  EventLog log;
  log.Attach(list);
  list.LoadFromStream(stream);
  EXPECT_EQ(log.changing, 1);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Get(0), bytes.substr(4, 254));
  EXPECT_EQ(list.Get(1), "last");
}

TEST(QvAnsiStrings, SaveToStreamWritesTextOnly) {
  TAnsiStringList list;
  // The leading bytes are part of the item itself. They appear in the output once and in its
  // place, so saving adds no mark of its own.
  Fill(list, {"\xEF\xBB\xBFx", "y"});
  TAnsiMemoryStream stream("head");
  stream.SetPosition(4);
  list.SaveToStream(stream);
  EXPECT_EQ(stream.Bytes(), "head\xEF\xBB\xBFx\r\ny\r\n");
  list.Clear();
  TAnsiMemoryStream empty;
  list.SaveToStream(empty);
  EXPECT_EQ(empty.Bytes(), "");
}

TEST(QvAnsiStrings, SaveToFileAndLoadFromFile) {
  kwtest::ScratchRoot root;
  TAnsiStringList list;
  Fill(list, {"first", "\xE9t\xE9", "", "last"});
  list.SaveToFile(u"C:\\list.txt");
  // Python reads the file in binary mode, so the check sees the bytes on disk without going
  // through the library's own file code.
  const auto r = kwtest::RunPython("import sys; print(open(sys.argv[1], 'rb').read().hex())",
                                   {root.DriveC() + "/list.txt"});
  EXPECT_EQ(r.output, Hex("first\r\n\xE9t\xE9\r\n\r\nlast\r\n") + "\n");

  // Mixes LF and CR to show that loading a file splits lines as SetTextStr does. Saving the list
  // further down writes "\r\n" after every item, so the original breaks are not kept.
  kwtest::WriteFile(root.DriveC() + "/in.txt", "\xEF\xBB\xBFone\ntwo\rthree");
  TAnsiStringList loaded;
  loaded.LoadFromFile(u"C:\\in.txt");
  EXPECT_EQ(ItemsOf(loaded), (Items{"\xEF\xBB\xBFone", "two", "three"}));

  // Saving again replaces the content.
  loaded.SaveToFile(u"C:\\list.txt");
  EXPECT_EQ(kwtest::ReadFile(root.DriveC() + "/list.txt"), "\xEF\xBB\xBFone\r\ntwo\r\nthree\r\n");
}

// A missing file in an existing folder gives code 2, a missing folder code 3. Neither is swallowed
// by the list, and the failed save must not create the folders on the way.
TEST(QvAnsiStrings, FileErrorsReachTheCaller) {
  kwtest::ScratchRoot root;
  TAnsiStringList list;
  list.Add("kept");
  try {
    list.LoadFromFile(u"C:\\missing.txt");
    FAIL() << "no exception";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, 2u);
  }
  try {
    list.SaveToFile(u"C:\\no\\such\\folder\\x.txt");
    FAIL() << "no exception";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode, 3u);
  }
  EXPECT_FALSE(std::filesystem::exists(root.DriveC() + "/no"));
}

// ---- The "Strings" property form and the adapter ----

TEST(QvAnsiStrings, StringsPropertyIsUtf16) {
  TAnsiStringList list;
  // The bytes are UTF-8 here, unlike the single-byte text of the sorting tests. The four bytes of
  // the third item become a pair of UTF-16 units, and the conversion back in the second half
  // replaces the old content.
  Fill(list, {"plain", "gr\xC3\xBC\xC3\x9F", "\xF0\x9F\x98\x80", ""});
  const std::vector<std::u16string> items = list.GetStringsProperty();
  EXPECT_EQ(items, (std::vector<std::u16string>{u"plain", u"gr\u00FC\u00DF", u"\U0001F600", u""}));

  TAnsiStringList back;
  back.Add("old");
  back.SetStringsProperty({u"\u00E9t\u00E9", u"x", u"\u20AC"});
  EXPECT_EQ(ItemsOf(back), (Items{"\xC3\xA9t\xC3\xA9", "x", "\xE2\x82\xAC"}));
}

// Without a list to compare with, the property is stored when there are items. With one, it is
// stored when the two differ, and case counts. An empty list against a filled one is therefore
// stored, because otherwise its emptiness would be lost.
TEST(QvAnsiStrings, StringsPropertyStoredRule) {
  TAnsiStringList empty, filled, same, other;
  Fill(filled, {"a", "b"});
  Fill(same, {"a", "b"});
  Fill(other, {"a", "B"});
  EXPECT_FALSE(empty.StringsPropertyStored(nullptr));
  EXPECT_TRUE(filled.StringsPropertyStored(nullptr));
  EXPECT_FALSE(filled.StringsPropertyStored(&same));
  EXPECT_TRUE(filled.StringsPropertyStored(&other));
  EXPECT_TRUE(empty.StringsPropertyStored(&filled));
  EXPECT_FALSE(empty.StringsPropertyStored(&empty));
}

TEST(QvAnsiStrings, AdapterIsReleased) {
  auto first = std::make_shared<IStringsAdapter>();
  auto second = std::make_shared<IStringsAdapter>();
  // Taken before the pointers are moved away. Weak pointers keep nothing alive, so they show
  // exactly when the list lets go: the first adapter when it is replaced, the second when the list
  // is destroyed.
  std::weak_ptr<IStringsAdapter> watchFirst = first, watchSecond = second;
  {
    TAnsiStringList list;
    list.SetStringsAdapter(std::move(first));
    EXPECT_FALSE(watchFirst.expired());
    list.SetStringsAdapter(std::move(second));
    EXPECT_TRUE(watchFirst.expired());
    EXPECT_EQ(list.GetStringsAdapter().get(), watchSecond.lock().get());
  }
  EXPECT_TRUE(watchSecond.expired());
}

// ---- Number and text routines ----

TEST(QvAnsiStringsRoutines, IntToStrA) {
  // The smallest value is written as a subtraction because 2147483648 does not fit into a 32-bit
  // int. It is worth its own row, since negating it would overflow.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "0"}, {7, "7"}, {-7, "-7"}, {2147483647, "2147483647"}, {-2147483647 - 1, "-2147483648"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(IntToStrA(value), text) << value;
}

TEST(QvAnsiStringsRoutines, IntToHexA) {
  struct Case {
    int32_t value;
    int digits;
    const char* text;
  };
  // The digit count is a minimum width: shorter numbers are filled with zeros, longer ones are not
  // cut, so 0xABCDEF with 2 stays "ABCDEF". Negative values are written as their unsigned 32-bit
  // pattern. A count outside the range, such as 33 or -3, adds no zeros, while 32 is still
  // honoured.
  const Case cases[] = {
      {0, 0, "0"},          {255, 0, "FF"},           {255, 4, "00FF"},  {0xABCDEF, 2, "ABCDEF"},
      {-1, 0, "FFFFFFFF"},  {-1, 10, "00FFFFFFFF"},
      {1, 33, "1"},         {1, -3, "1"},             {0x7FFFFFFF, 8, "7FFFFFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(IntToHexA(c.value, c.digits), c.text) << c.value << " " << c.digits;
  EXPECT_EQ(IntToHexA(1, 32), std::string(31, '0') + "1");
}

TEST(QvAnsiStringsRoutines, StrToIntDefA) {
  // The fallback -99 is no row's valid value, so it clearly marks a refusal. Leading spaces are
  // skipped, but a tab, a trailing space or a space after the sign is refused. Hex may begin with
  // $, x or 0x and may fill all 32 bits, so "$FFFFFFFF" gives -1 and "$100000000" is too large;
  // leading zeros don't count towards that limit. A decimal number must fit the signed range.
  const std::pair<const char*, int32_t> cases[] = {
      {"0", 0},
      {"123", 123},
      {"-123", -123},
      {"+45", 45},
      {"  12", 12},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", -99},
      {"-2147483649", -99},
      {"99999999999", -99},
      {"$FF", 255},
      {"$ff", 255},
      {"0x1A", 26},
      {"0X1a", 26},
      {"x10", 16},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"$80000000", -2147483647 - 1},
      {"$100000000", -99},
      {"$000000000FF", 255},
      {"", -99},
      {" ", -99},
      {"-", -99},
      {"$", -99},
      {"0x", -99},
      {"12 ", -99},
      {"1.5", -99},
      {"- 1", -99},
      {"$-1", -99},
      {"+-1", -99},
      {"\t1", -99},
      {"1e3", -99},
      {"$G", -99},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(StrToIntDefA(text, -99), value) << "'" << text << "'";
  // The literal is split so that the 2 isn't read as part of the octal escape. The length of 3
  // brings the zero byte into the view, and text with one inside is refused and not cut to "1".
  EXPECT_EQ(StrToIntDefA(std::string_view("1\0" "2", 3), -99), -99);
}

TEST(QvAnsiStringsRoutines, StrScanA) {
  const char text[] = "a=b=c";
  EXPECT_EQ(StrScanA(text, '='), text + 1);
  EXPECT_EQ(StrScanA(text, 'c'), text + 4);
  EXPECT_EQ(StrScanA(text, 'x'), nullptr);
  // The ending zero counts as part of the text, so a search for it gives the end of the string. A
  // null text gives null.
  EXPECT_EQ(StrScanA(text, '\0'), text + 5);
  EXPECT_EQ(StrScanA(static_cast<const char*>(nullptr), 'a'), nullptr);
  // A writable array gets a writable pointer back, so the character that was found can be replaced
  // in place.
  char writable[] = "xy";
  *StrScanA(writable, 'y') = 'z';
  EXPECT_STREQ(writable, "xz");
}

TEST(QvAnsiStringsRoutines, LastDelimiterA) {
  struct Case {
    std::string delimiters;
    std::string s;
    int32_t position;
  };
  // Positions count from 1, which leaves 0 free for "none found": in the first path the second
  // backslash is the seventh character.
  const Case cases[] = {
      {"\\:", "C:\\dir\\file.txt", 7},
      {".", "C:\\dir\\file.txt", 12},
      {"\\:", "file", 0},
      {"", "a.b", 0},
      {".", "", 0},
      {".\\", "a.b\\", 4},
      {std::string("\0.", 2), "a.b", 0},            // delimiters end at a zero byte
      {".", std::string("a.b\0", 4), 2},            // a zero byte never matches
      {"\xE9", "ab\xE9" "cd", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(LastDelimiterA(c.delimiters, c.s), c.position) << c.s;
}

TEST(QvAnsiStringsRoutines, UpperCaseW) {
  // Only the letters a to z change. Accented letters and the sharp s stay as they are, and so do
  // the backtick and the brace, the direct neighbours of a and z in the code table, which guard
  // the edges of the range.
  EXPECT_EQ(UpperCaseW(u"abc xyz AZ 09"), u"ABC XYZ AZ 09");
  EXPECT_EQ(UpperCaseW(u"\u00E4\u00F6\u00FC\u00DF\u0101"), u"\u00E4\u00F6\u00FC\u00DF\u0101");
  EXPECT_EQ(UpperCaseW(u"`a{z"), u"`A{Z");
  EXPECT_EQ(UpperCaseW(u""), u"");
}
