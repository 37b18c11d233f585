/*
 * Tests the in-memory zip directory from the bottom up: the string hash, the case-folding list
 * built on it, the Unicode name block, and the array that keeps items and the name list together.
 * The archive tests then find a central directory, size the array, and feed it one record at a
 * time, moving on by the length each read returns; the results are compared with rows printed by a
 * Python script. The last tests build records by hand to cover odd and damaged input. Slots must
 * exist before they are filled, and names must change through the array, or lookups by name go out
 * of step with the items.
 */
#include "zip/ZADirArray.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/Strings.h"
#include "tests/tools/TestSupport.h"
#include "tests/zip/ZipTestSupport.h"
#include "zip/ZAErrors.h"
#include "zip/ZAWildcard.h"

namespace kw {
namespace {

using kwtest::Unhex;
using kwzip::CodeOf;

// Runs the records script and splits its output into rows of tab-separated fields. Empty fields
// are kept, so an entry without a comment still has its full number of columns. A failed run is
// recorded but parsing goes on, which is why callers that index the rows assert their number
// first.
std::vector<std::vector<std::string>> PythonLines(const std::string& args) {
  const kwtest::CommandResult r = kwzip::RunRecordsScript(args);
  EXPECT_EQ(r.exitCode, 0) << args;
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      // The last field has no tab after it, so it takes the rest of the line. For a line ending in
      // a tab that rest is empty and still counts as a field.
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    lines.push_back(fields);
  }
  return lines;
}

TDirItem Named(const char16_t* name) {
  TDirItem item;
  item.Name = name;
  return item;
}

// Fills an array with items of these names, the way the reader does.
void Fill(TZADirArray& dir, std::initializer_list<const char16_t*> names) {
  int i = dir.Count();
  // The slots must exist before SetItemName is called, and the names must go in by rising index,
  // because the name list grows by one string at its end and refuses an index beyond that.
  dir.SetCount(dir.Count() + static_cast<int>(names.size()));
  for (const char16_t* n : names) dir.SetItemName(i++, n);
}

// The invariant of the name index: string i is the lower-cased name of item i.
void ExpectIndexInStep(const TZADirArray& dir) {
  // An ASSERT in a helper leaves only the helper, but that is enough to keep the loop from reading
  // strings past the end of a shorter list.
  ASSERT_EQ(dir.ItemNamesList().Count(), dir.Count());
  for (int i = 0; i < dir.Count(); ++i) EXPECT_EQ(dir.ItemNamesList().Strings(i), ZALowerCase(dir.GetItem(i).Name)) << i;
}

// --- TZAStringHash ---

TEST(ZADirArrayTest, KeyHashRotatesAndXors) {
  TZAStringHash h(10);
  EXPECT_EQ(h.KeyHash(u""), 0u);
  EXPECT_EQ(h.KeyHash(u"a"), 0x61u);
  // Each step rotates the hash left by two bits and xors in the next code unit: 0x61 becomes
  // 0x184, and xor 0x62 gives 0x1E6.
  EXPECT_EQ(h.KeyHash(u"ab"), (0x61u << 2) ^ 0x62u);
  // Keys long enough for bits to come round from the top, and code units above 0xFF.
  const std::u16string keys[] = {u"abcdefghijklmnopqrstuvwxyz0123456789", u"\u00E4\u65E5\U0001F600/x", u"README.TXT"};
  std::vector<std::string> args;
  // The keys travel as UTF-8 and the script turns them back into UTF-16, so both sides hash the
  // same units. The emoji counts as two units, a surrogate pair.
  for (const auto& k : keys) args.push_back(plat::U8(k));
  const kwtest::CommandResult r = kwtest::RunPython(
      "import sys,struct\n"
      "for k in sys.argv[1:]:\n"
      "  b=k.encode('utf-16-le'); h=0\n"
      "  for (c,) in struct.iter_unpack('<H', b):\n"
      "    h=(((h<<2)|(h>>30))&0xFFFFFFFF)^c\n"
      "  print(h)\n",
      args);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream out(r.output);
  for (const auto& k : keys) {
    uint64_t expected = 0;
    out >> expected;
    EXPECT_EQ(h.KeyHash(k), expected) << plat::U8(k);
  }
}

TEST(ZADirArrayTest, StringHashOperations) {
  TZAStringHash h(7);
  EXPECT_EQ(h.Size(), 7u);
  EXPECT_EQ(h.ValueOf(u"x"), -1);
  h.Add(u"x", 1);
  h.Add(u"y", 2);
  h.Add(u"x", 3);  // no duplicate check: the last one is found first
  EXPECT_EQ(h.ValueOf(u"x"), 3);
  EXPECT_EQ(h.ValueOf(u"X"), -1);  // keys compare exactly
  EXPECT_EQ(h.HighestValueOf(u"x"), 3);
  // Modify changes the first entry found and leaves older ones alone: the entry with 3 becomes 10,
  // and the one with 1 reappears once the newer is removed.
  EXPECT_TRUE(h.Modify(u"x", 10));
  EXPECT_EQ(h.ValueOf(u"x"), 10);
  EXPECT_FALSE(h.Modify(u"z", 1));
  h.Remove(u"x");  // the first one found
  EXPECT_EQ(h.ValueOf(u"x"), 1);
  h.Remove(u"x");
  EXPECT_EQ(h.ValueOf(u"x"), -1);
  h.Remove(u"x");  // absent: nothing
  h.Add(u"k", 5);
  h.Add(u"k", 6);
  // The pair is matched by key and value, so the older entry goes although 6 would be found first.
  // The list needs this to drop one of several equal strings.
  h.RemoveValue(u"k", 5);
  EXPECT_EQ(h.ValueOf(u"k"), 6);
  // No entry holds this pair any more, so the call must leave the one with 6 in place.
  h.RemoveValue(u"k", 5);
  EXPECT_EQ(h.ValueOf(u"k"), 6);
  h.Clear();
  EXPECT_EQ(h.ValueOf(u"y"), -1);
  EXPECT_EQ(h.ValueOf(u"k"), -1);
}

TEST(ZADirArrayTest, StringHashWithOneBucket) {
  TZAStringHash h(0);  // at least one bucket
  EXPECT_EQ(h.Size(), 1u);
  for (int i = 0; i < 50; ++i) h.Add(std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u"-" + plat::W(std::to_string(i)), i);
  // All fifty keys share one chain, so only a comparison of whole keys can tell them apart. 28 %
  // 26 is 2, which gives c-28, and c-2 sits in the same chain.
  EXPECT_EQ(h.ValueOf(u"c-28"), 28);
}

// --- TZAHashedStringList ---

TEST(ZADirArrayTest, HashedListFindsCaseInsensitively) {
  TZAHashedStringList l;
  EXPECT_FALSE(l.CaseSensitive());
  EXPECT_EQ(l.Add(u"Alpha"), 0);
  EXPECT_EQ(l.Add(u"beta"), 1);
  EXPECT_EQ(l.Add(u"\u00C4rger"), 2);
  EXPECT_EQ(l.IndexOf(u"ALPHA"), 0);
  EXPECT_EQ(l.IndexOf(u"Beta"), 1);
  EXPECT_EQ(l.IndexOf(u"\u00C4RGER"), 2);
  EXPECT_EQ(l.IndexOf(u"\u00E4rger"), -1);  // only A to Z fold
  EXPECT_EQ(l.IndexOf(u"gamma"), -1);
  // Three strings still get 1000 buckets. The growth test below shows a longer list getting one
  // bucket for each string.
  EXPECT_EQ(l.ValueHashSize(), 1000u);
  // The hash has already been filled with folded keys by the lookups above. They must not serve
  // after this switch, or the exact spelling Alpha would be missed.
  l.SetCaseSensitive(true);
  EXPECT_EQ(l.IndexOf(u"ALPHA"), -1);
  EXPECT_EQ(l.IndexOf(u"Alpha"), 0);
}

TEST(ZADirArrayTest, HashedListHighestOfEqualStrings) {
  TZAHashedStringList l;
  l.Add(u"a");
  l.Add(u"b");
  l.Add(u"A");
  // Strings 0 and 2 are equal once folded, and the higher index is the answer.
  EXPECT_EQ(l.IndexOf(u"a"), 2);
  l.Add(u"a");  // added to the valid hash
  EXPECT_EQ(l.IndexOf(u"a"), 3);
  // Renewing an earlier duplicate leaves the later one found.
  l.Update(0, u"a");
  // A newly added entry is found first in its chain, so after index 0 is filed again the first
  // match would be 0. The lookup therefore has to take the highest value among equal keys.
  EXPECT_EQ(l.IndexOf(u"a"), 3);
  l.Update(3, u"z");
  // Only the pair for index 3 has left the hash, so the equal strings at 0 and 2 remain and 2 is
  // now the highest.
  EXPECT_EQ(l.IndexOf(u"a"), 2);
  EXPECT_EQ(l.IndexOf(u"z"), 3);
  l.Update(2, u"y");
  EXPECT_EQ(l.IndexOf(u"a"), 0);
  l.Delete(0);
  EXPECT_EQ(l.IndexOf(u"a"), -1);
  // Deleting string 0 moves the later ones down by one, so z goes from 3 to 2. Indexes held in the
  // hash must follow, or be built anew.
  EXPECT_EQ(l.IndexOf(u"z"), 2);
  // Three strings are left, so 3 is the first index past the end.
  EXPECT_EQ(CodeOf([&] { l.Update(3, u"q"); }), 1);
  EXPECT_EQ(CodeOf([&] { l.Delete(-1); }), 1);
}

TEST(ZADirArrayTest, HashedListGrowsItsHash) {
  TZAHashedStringList l;
  l.Add(u"first");
  EXPECT_EQ(l.IndexOf(u"first"), 0);
  EXPECT_EQ(l.ValueHashSize(), 1000u);
  for (int i = 1; i < 5000; ++i) l.Add(u"n" + plat::W(std::to_string(i)));
  // There are 5000 strings in 1000 buckets, exactly five per bucket, and the limit is passed only
  // above that. Until then each Add files its string in the existing hash.
  EXPECT_TRUE(l.ValueHashValid());
  EXPECT_EQ(l.ValueHashSize(), 1000u);
  l.Add(u"n5000");  // 5001 strings: more than five per bucket
  EXPECT_FALSE(l.ValueHashValid());
  EXPECT_EQ(l.ValueHashSize(), 0u);
  EXPECT_EQ(l.IndexOf(u"N4321"), 4321);
  // The dropped hash is built again by the next lookup, not by Add, and is now sized by the number
  // of strings.
  EXPECT_EQ(l.ValueHashSize(), 5001u);
  EXPECT_EQ(l.IndexOf(u"n5000"), 5000);
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.IndexOf(u"first"), -1);
}

TEST(ZADirArrayTest, HashedListNames) {
  TZAHashedStringList l;
  l.Add(u"Key=1");
  l.Add(u"other");
  l.Add(u"key2=x=y");
  EXPECT_EQ(l.IndexOfName(u"KEY"), 0);
  // The name ends at the first equals sign, so the rest, x=y, belongs to the value.
  EXPECT_EQ(l.IndexOfName(u"key2"), 2);
  // A string without an equals sign has no name, even though its whole text matches.
  EXPECT_EQ(l.IndexOfName(u"other"), -1);
  l.Add(u"late=1");  // seen by the next lookup
  EXPECT_EQ(l.IndexOfName(u"late"), 3);
  l.Update(3, u"later=1");
  // The name lookup keeps an index of its own, which Update must renew as well: the old name has
  // to vanish and the new one be found.
  EXPECT_EQ(l.IndexOfName(u"late"), -1);
  EXPECT_EQ(l.IndexOfName(u"later"), 3);
  l.Delete(0);
  // Names follow the shift too: key2 was string 2 before string 0 was deleted.
  EXPECT_EQ(l.IndexOfName(u"key2"), 1);
}

// --- TUnicodeExtendedInfo ---

TEST(ZADirArrayTest, UnicodeBlock) {
  TUnicodeExtendedInfo info;
  info.SetName(u"Gr\u00FC\u00DFe/\U0001F600.txt");
  std::vector<uint8_t> block;
  info.SaveToStream(block);
  // As python packs it.
  const std::u16string& n = info.Name();
  // The block is a four-byte signature, a 32-bit little-endian count and the name in UTF-16. The
  // count is in code units, not characters: this name has 11 characters but 12 units, since the
  // emoji takes two, so the block is 8 + 24 = 32 bytes.
  const kwtest::CommandResult r =
      kwzip::RunRecordsScript("pack " + kwtest::Quote("<4si") + " hex:4e554358 " + std::to_string(n.size()));
  ASSERT_EQ(r.exitCode, 0);
  std::string expected = r.output.substr(0, r.output.find('\n'));
  const kwtest::CommandResult u =
      kwtest::RunPython("import sys; print(sys.argv[1].encode('utf-16-le', 'surrogatepass').hex())", {plat::U8(n)});
  ASSERT_EQ(u.exitCode, 0);
  expected += u.output.substr(0, u.output.find('\n'));
  EXPECT_EQ(kwtest::Hex(block), expected);

  TUnicodeExtendedInfo back;
  EXPECT_TRUE(back.Load(block.data(), block.size()));
  EXPECT_EQ(back.Name(), n);
  EXPECT_EQ(back.FAdditionalSignature, TUnicodeExtendedInfo::Signature);

  const TZAExtraFieldDataBlock f = info.ToExtraField();
  EXPECT_EQ(f.headerID, 0x554E);
  EXPECT_EQ(f.dataSize, block.size());
  EXPECT_EQ(*f.pData, block);
}

TEST(ZADirArrayTest, UnicodeBlockWithOtherSignatureLeavesTheName) {
  TUnicodeExtendedInfo info;
  info.SetName(u"kept");
  const std::vector<uint8_t> other = {'N', 'U', 'C', 'Y', 1, 0, 0, 0, 'a', 0};
  // Another signature means the block belongs to someone else, which is reported by false and not
  // by an error. Data too short to hold a signature is treated the same way.
  EXPECT_FALSE(info.Load(other.data(), other.size()));
  EXPECT_EQ(info.Name(), u"kept");
  EXPECT_FALSE(info.Load(other.data(), 3));
  EXPECT_FALSE(info.Load(nullptr, 0));
  EXPECT_EQ(info.Name(), u"kept");
}

TEST(ZADirArrayTest, UnicodeBlockCountPastItsDataIsRefused) {
  const std::vector<std::vector<uint8_t>> bad = {
      {'N', 'U', 'C', 'X', 2, 0, 0, 0, 'a', 0},        // two units, one present
      {'N', 'U', 'C', 'X', 1, 0, 0, 0, 'a'},           // half a unit
      {'N', 'U', 'C', 'X', 0xFF, 0xFF, 0xFF, 0xFF},    // negative
      {'N', 'U', 'C', 'X', 0xFF, 0xFF, 0xFF, 0x7F},    // huge
      {'N', 'U', 'C', 'X', 1, 0},                      // no whole count
  };
  for (const auto& b : bad) {
    TUnicodeExtendedInfo info;
    info.SetName(u"kept");
    // With the right signature the block is ours, so a bad count is an error and no longer just
    // false. The count has to be checked before the name is touched, and without wrapping:
    // 0x7FFFFFFF units doubled in 32 bits would come out as -2 and could pass a size test.
    EXPECT_EQ(CodeOf([&] { info.Load(b.data(), b.size()); }), 48) << b.size();
    EXPECT_EQ(info.Name(), u"kept");
  }
  // Bytes after the name are ignored.
  const std::vector<uint8_t> longer = {'N', 'U', 'C', 'X', 1, 0, 0, 0, 'a', 0, 'z', 'z'};
  TUnicodeExtendedInfo info;
  EXPECT_TRUE(info.Load(longer.data(), longer.size()));
  EXPECT_EQ(info.Name(), u"a");
  // A count of zero is valid and sets an empty name, unlike a refused block, which keeps the old
  // one.
  const std::vector<uint8_t> none = {'N', 'U', 'C', 'X', 0, 0, 0, 0};
  EXPECT_TRUE(info.Load(none.data(), none.size()));
  EXPECT_EQ(info.Name(), u"");
}

TEST(ZADirArrayTest, UnicodeFieldTooLongForOneField) {
  TUnicodeExtendedInfo info;
  info.SetName(std::u16string(32763, u'a'));
  // The data size is a 16-bit value: 8 + 2 * 32763 = 65534 fits, while one more unit makes 65536
  // and is refused.
  EXPECT_EQ(info.ToExtraField().dataSize, 65534);
  info.SetName(std::u16string(32764, u'a'));
  EXPECT_EQ(CodeOf([&] { info.ToExtraField(); }), 61);
}

// --- TZADirArray ---

TEST(ZADirArrayTest, GrowsInSteps) {
  TZADirArray dir;
  EXPECT_EQ(dir.Count(), 0);
  EXPECT_EQ(dir.AllocatedCount(), 0);
  EXPECT_EQ(dir.AllocationStep(), 500);
  dir.SetCount(1);
  EXPECT_EQ(dir.AllocatedCount(), 1000);
  // The growth step doubles before each enlargement up to 10000: from 1000 slots it adds 2000,
  // then 4000, then 8000, and from 15000 on it adds 10000 each time. Each count here is one more
  // than the slots already held, which forces the next enlargement.
  const int steps[][2] = {{1001, 3000}, {3001, 7000}, {7001, 15000}, {15001, 25000}, {25001, 35000}, {35001, 45000}};
  for (const auto& s : steps) {
    dir.SetCount(s[0]);
    EXPECT_EQ(dir.AllocatedCount(), s[1]) << s[0];
    EXPECT_EQ(dir.Count(), s[0]);
  }
  dir.SetCount(10);  // shrinking keeps the slots
  EXPECT_EQ(dir.AllocatedCount(), 45000);
  // Only a count of zero gives the slots back, which sets it apart from other shrinking.
  dir.SetCount(0);
  EXPECT_EQ(dir.AllocatedCount(), 0);
  EXPECT_EQ(dir.Count(), 0);
  // A jump past the next step allocates just what is asked.
  TZADirArray big;
  big.SetCount(5000);
  // The first step would reach only 1000 slots, so the 5000 asked for are allocated without spare
  // ones.
  EXPECT_EQ(big.AllocatedCount(), 5000);
  EXPECT_EQ(CodeOf([&] { big.SetCount(-1); }), 1);
}

TEST(ZADirArrayTest, NewSlotsStartFresh) {
  TZADirArray dir;
  Fill(dir, {u"w", u"x"});
  TDirItem item = Named(u"x");
  item.bHugeFile = true;
  item.Password = "secret";
  item.Modified = true;
  item.ExtraFields.resize(1);
  dir.SetItem(1, item);
  // The slot stays allocated when the count drops, so the same slot is handed out again below.
  // Without a reset the old password, flags and extra fields would show up in the new item.
  dir.SetCount(1);
  dir.SetCount(2);
  const TDirItem& back = dir.GetItem(1);
  EXPECT_FALSE(back.bHugeFile);
  EXPECT_TRUE(back.Password.empty());
  EXPECT_FALSE(back.Modified);
  EXPECT_TRUE(back.ExtraFields.empty());
  EXPECT_FALSE(back.Stream);
}

TEST(ZADirArrayTest, IndexErrors) {
  TZADirArray dir;
  Fill(dir, {u"a", u"b"});
  // The code tells which call refused the index: 3 for reading or renaming, 1 for SetItem and 4
  // for DeleteItem.
  EXPECT_EQ(CodeOf([&] { dir.GetItem(2); }), 3);
  EXPECT_EQ(CodeOf([&] { dir.GetItem(-1); }), 3);
  EXPECT_EQ(CodeOf([&] { dir.SetItem(2, Named(u"c")); }), 1);
  EXPECT_EQ(CodeOf([&] { dir.SetItem(-1, Named(u"c")); }), 1);
  EXPECT_EQ(CodeOf([&] { dir.DeleteItem(2); }), 4);
  EXPECT_EQ(CodeOf([&] { dir.DeleteItem(-1); }), 4);
  EXPECT_EQ(CodeOf([&] { dir.SetItemName(5, u"c"); }), 3);
  // The name list shorter than the index: 58.
  dir.SetCount(4);
  // Four slots exist but only two names are listed, so the next name can go in at index 2 and
  // nowhere later.
  EXPECT_EQ(CodeOf([&] { dir.SetItem(3, Named(u"d")); }), 58);
  // The item's name listed nowhere it could be: 59.
  EXPECT_EQ(CodeOf([&] { dir.SetItemName(3, u"d"); }), 59);
  // The refused rename has changed neither the item nor the list, so the place in the list must be
  // checked before the name is written.
  EXPECT_EQ(dir.GetItem(3).Name, u"");
  EXPECT_EQ(dir.ItemNamesList().Count(), 2);
}

TEST(ZADirArrayTest, FileExistsFoldsAToZOnly) {
  TZADirArray dir;
  Fill(dir, {u"README.txt", u"\u00C4BC", u"sub/Dir/File.TXT"});
  // The start value is one that no lookup returns, so the checks below show that the index is
  // written on a hit and on a miss.
  int index = -2;
  EXPECT_TRUE(dir.FileExists(u"Readme.TXT", index));
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(dir.FileExists(u"\u00E4bc", index));
  EXPECT_EQ(index, -1);
  EXPECT_TRUE(dir.FileExists(u"\u00C4bc", index));
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(dir.FileExists(u"SUB/dir/file.txt", index));
  EXPECT_EQ(index, 2);
  // Separators are compared as they stand: a backslash does not match a slash.
  EXPECT_FALSE(dir.FileExists(u"sub\\dir\\file.txt", index));
  ExpectIndexInStep(dir);
}

TEST(ZADirArrayTest, DuplicateNames) {
  TZADirArray dir;
  Fill(dir, {u"same.txt", u"other", u"SAME.txt"});
  int index = -1;
  EXPECT_TRUE(dir.FileExists(u"same.TXT", index));
  EXPECT_EQ(index, 2);
  // Renaming the earlier one keeps both findable.
  dir.SetItemName(0, u"renamed.txt");
  // The rename has to remove the entry for index 0 and not simply the first one under this name,
  // which would be the one for index 2.
  EXPECT_TRUE(dir.FileExists(u"same.txt", index));
  EXPECT_EQ(index, 2);
  EXPECT_TRUE(dir.FileExists(u"renamed.txt", index));
  EXPECT_EQ(index, 0);
  // The earlier item gets the shared name back and is filed last, yet the higher index must still
  // be the one found.
  dir.SetItemName(0, u"Same.txt");
  EXPECT_TRUE(dir.FileExists(u"same.txt", index));
  EXPECT_EQ(index, 2);
  ExpectIndexInStep(dir);
}

TEST(ZADirArrayTest, DeletingTheFirstOfTwoEqualNames) {
  TZADirArray dir;
  Fill(dir, {u"Dup", u"mid", u"DUP", u"tail"});
  // Both names fold to dup, so the entry must be removed by its index and not by name alone. The
  // other items then move down: mid to 0, DUP to 1 and tail to 2.
  dir.DeleteItem(0);
  ASSERT_EQ(dir.Count(), 3);
  EXPECT_EQ(dir.GetItem(0).Name, u"mid");
  EXPECT_EQ(dir.GetItem(1).Name, u"DUP");
  EXPECT_EQ(dir.GetItem(2).Name, u"tail");
  ExpectIndexInStep(dir);
  int index = -1;
  EXPECT_TRUE(dir.FileExists(u"dup", index));
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(dir.FileExists(u"TAIL", index));
  EXPECT_EQ(index, 2);
  dir.DeleteItem(2);
  dir.DeleteItem(0);
  dir.DeleteItem(0);
  EXPECT_EQ(dir.Count(), 0);
  // Deleting the last item frees the slots, just as SetCount(0) does.
  EXPECT_EQ(dir.AllocatedCount(), 0);
  EXPECT_FALSE(dir.FileExists(u"dup", index));
}

TEST(ZADirArrayTest, EmptyNamesDoNotConfuseTheIndex) {
  TZADirArray dir;
  Fill(dir, {u"", u"named", u""});
  ExpectIndexInStep(dir);
  dir.SetItemName(2, u"late");
  ExpectIndexInStep(dir);
  int index = -1;
  EXPECT_TRUE(dir.FileExists(u"", index));
  // Items 0 and 2 both had empty names. After item 2 was renamed only item 0 is left under the
  // empty name, so a stale entry would show here as 2.
  EXPECT_EQ(index, 0);
}

TEST(ZADirArrayTest, SetItemCopiesAndOwns) {
  TZADirArray dir;
  dir.SetCount(2);
  TDirItem item = Named(u"First.txt");
  item.ExtraFields.resize(2);
  item.ExtraFields[0].headerID = 0x1234;
  item.ExtraFields[0].pData = std::vector<uint8_t>{1, 2, 3};
  item.ExtraFields[0].dataSize = 3;
  item.ExtraFields[1].headerID = 0x5678;  // without data: stays without
  item.Comment = "c";
  // Items are set in rising order here as well, because SetItem on an index equal to the length of
  // the name list adds a new string.
  dir.SetItem(0, item);
  item.ExtraFields[0].pData->at(0) = 99;
  // The caller's bytes were changed after the call, so this value shows that the array holds its
  // own copy of the field data.
  EXPECT_EQ(dir.GetItem(0).ExtraFields[0].pData->at(0), 1);
  EXPECT_FALSE(dir.GetItem(0).ExtraFields[1].pData.has_value());
  // The argument is a reference into the array's own storage, so its contents must not be lost
  // while the target slot is being replaced.
  dir.SetItem(1, dir.GetItem(0));  // from the array itself
  dir.SetItem(0, Named(u"Replaced"));
  EXPECT_EQ(dir.GetItem(1).Name, u"First.txt");
  EXPECT_EQ(dir.GetItem(1).ExtraFields.size(), 2u);
  EXPECT_TRUE(dir.GetItem(0).ExtraFields.empty());
  ExpectIndexInStep(dir);
  int index = -1;
  // The name is still found, but at index 1, where the copy lives. What must not happen is that it
  // still leads to slot 0.
  EXPECT_FALSE(dir.FileExists(u"first.txt", index) && index == 0);
  EXPECT_TRUE(dir.FileExists(u"replaced", index));
  EXPECT_EQ(index, 0);
}

TEST(ZADirArrayTest, AppendAssignClearTags) {
  TZADirArray a, b;
  Fill(a, {u"a1", u"a2"});
  Fill(b, {u"b1", u"B2", u"b3"});
  // GetItem hands out a reference that can be written through. That suits fields such as this one,
  // but a Name changed this way would bypass the name list.
  b.GetItem(1).Tagged = true;
  a.Append(b);
  ASSERT_EQ(a.Count(), 5);
  // The appended items follow the two already there, so item 1 of b lands at 2 + 1 = 3 and brings
  // its tag along.
  EXPECT_EQ(a.GetItem(3).Name, u"B2");
  EXPECT_TRUE(a.GetItem(3).Tagged);
  ExpectIndexInStep(a);
  int index = -1;
  EXPECT_TRUE(a.FileExists(u"b2", index));
  EXPECT_EQ(index, 3);
  a.ClearTags();
  for (int i = 0; i < a.Count(); ++i) EXPECT_FALSE(a.GetItem(i).Tagged);

  // The source grows while it is being read, so its count must be fixed beforehand, or the copying
  // would never reach an end. Item 4 ends up at 5 + 4 = 9.
  a.Append(a);  // itself
  ASSERT_EQ(a.Count(), 10);
  EXPECT_EQ(a.GetItem(9).Name, u"b3");
  ExpectIndexInStep(a);

  TZADirArray c;
  Fill(c, {u"old"});
  c.Assign(b);
  ASSERT_EQ(c.Count(), 3);
  EXPECT_EQ(c.GetItem(0).Name, u"b1");
  EXPECT_FALSE(c.FileExists(u"old", index));
  ExpectIndexInStep(c);
  // Emptying the target first would destroy the source here, so assigning an array to itself must
  // leave it as it was.
  c.Assign(c);
  EXPECT_EQ(c.Count(), 3);

  c.Clear();
  EXPECT_EQ(c.Count(), 0);
  EXPECT_GT(c.AllocatedCount(), 0);  // slots stay
  EXPECT_EQ(c.ItemNamesList().Count(), 0);
  EXPECT_FALSE(c.FileExists(u"b1", index));
}

// --- central records of real archives ---

struct CentralDirectory {
  std::vector<uint8_t> bytes;  // the whole archive
  // The offset counts from the first byte of the archive, so it can be used directly as a position
  // in bytes.
  uint64_t start = 0;
  uint64_t count = 0;
  uint64_t size = 0;
  bool zip64 = false;
};

// Finds the directory the way a reader does: the end record from the back, then the Zip64
// locator and record in front of it.
CentralDirectory Locate(const std::string& path) {
  CentralDirectory d;
  const std::string file = kwtest::ReadFile(path);
  d.bytes.assign(file.begin(), file.end());
  const std::span<const uint8_t> all(d.bytes);
  // The search starts where an end record without an archive comment would lie and moves towards
  // the front, so a comment only costs more steps. The file must be at least as long as one end
  // record.
  size_t e = d.bytes.size() - TZAZipCentralDirEnd::Size;
  while (ZAGetLE32(all.data() + e) != ZACentralDirEndSignature) {
    if (e == 0) throw std::runtime_error("no end record");
    --e;
  }
  const TZAZipCentralDirEnd end = TZAZipCentralDirEnd::Read(all.subspan(e));
  d.start = end.offsetStartDir;
  d.count = end.entriesCentralDir;
  d.size = end.centralDirSize;
  // The locator lies directly before the end record. The check keeps the subtraction below from
  // going under zero in a very small archive.
  if (e >= TZAZip64CentralDirEndLocator::Size) {
    const auto loc = TZAZip64CentralDirEndLocator::Read(all.subspan(e - TZAZip64CentralDirEndLocator::Size));
    if (loc.signature == ZAZip64CentralDirEndLocatorSignature) {
      const auto e64 = TZAZip64CentralDirEnd::Read(all.subspan(loc.offsetStartDirEnd));
      EXPECT_EQ(e64.signature, ZAZip64CentralDirEndSignature);
      d.zip64 = true;
      // Once a Zip64 record is found its values replace all three taken from the end record,
      // whether or not those were sentinels.
      d.start = e64.offsetStartDir;
      d.count = e64.entriesCentralDir;
      d.size = e64.centralDirSize;
    }
  }
  return d;
}

// Reads every central record into a directory and compares each field with python's zipfile.
void CompareWithZipfile(const std::string& archive, bool expectZip64, bool expectHuge) {
  SCOPED_TRACE(archive);
  const CentralDirectory cd = Locate(archive);
  EXPECT_EQ(cd.zip64, expectZip64);
  const auto rows = PythonLines("dump " + kwtest::Quote(archive));
  // The rows are matched to the records by position, so a different number would make each later
  // comparison meaningless.
  ASSERT_EQ(rows.size(), cd.count);
  TZADirArray dir;
  dir.SetCount(static_cast<int>(cd.count));
  size_t pos = cd.start;
  bool anyHuge = false;
  for (int i = 0; i < dir.Count(); ++i) {
    // The return value covers the header, name, extra area and comment, so adding it gives the
    // start of the next record. A wrong length would derail each record after it.
    pos += dir.ReadCentralItem(i, std::span<const uint8_t>(cd.bytes).subspan(pos), true);
    const TDirItem& it = dir.GetItem(i);
    const TZAZipCentralDir& c = it.CentralDir;
    const auto& r = rows[static_cast<size_t>(i)];
    ASSERT_EQ(r.size(), 17u);
    const std::vector<uint8_t> rawName = Unhex(r[0]);
    EXPECT_EQ(it.Name, plat::Utf8ToUtf16(std::string(rawName.begin(), rawName.end()))) << i;
    EXPECT_EQ(c.signature, ZACentralDirSignature);
    EXPECT_EQ(c.genPurposeFlag, std::stoul(r[1]));
    EXPECT_EQ(c.compMethod, std::stoul(r[2]));
    EXPECT_EQ(it.CompressionMethod, std::stoul(r[2]));
    // The high byte names the host system and the low byte the version of the format.
    EXPECT_EQ(c.versionMadeBy >> 8, std::stoul(r[3]));
    EXPECT_EQ(c.versionMadeBy & 0xFF, std::stoul(r[4]));
    EXPECT_EQ(c.extractVersion, std::stoul(r[5]));
    EXPECT_EQ(c.crc32, std::stoul(r[6]));
    // The helper takes the Zip64 value where the 32-bit field holds the sentinel, so the result
    // can be compared with Python's already resolved size. The next size, the offset and the disk
    // number work alike.
    EXPECT_EQ(ZAEntryCompSize(c, it.Zip64ExtInfo), std::stoull(r[7]));
    EXPECT_EQ(ZAEntryUncompSize(c, it.Zip64ExtInfo), std::stoull(r[8]));
    EXPECT_EQ(ZAEntryLocalHeaderOffset(c, it.Zip64ExtInfo), std::stoull(r[9]));
    EXPECT_EQ(c.internalAttr, std::stoul(r[10]));
    EXPECT_EQ(c.externalAttr, std::stoul(r[11]));
    EXPECT_EQ(ZAEntryDiskNumberStart(c, it.Zip64ExtInfo), std::stoul(r[12]));
    EXPECT_EQ(c.lastModDate, std::stoul(r[13]));
    EXPECT_EQ(c.lastModTime, std::stoul(r[14]));
    EXPECT_EQ(kwtest::Hex(it.Comment), r[15]);
    // The extra fields, put together again, are the raw extra area.
    std::vector<uint8_t> extra;
    // Each field read from a record must carry data, even if it is empty, since it is dereferenced
    // here.
    for (const auto& f : it.ExtraFields) ZAAppendExtraField(extra, f.headerID, *f.pData);
    EXPECT_EQ(kwtest::Hex(extra), r[16]);
    EXPECT_EQ(c.extraLength, extra.size());
    anyHuge = anyHuge || it.bHugeFile;
    // Python's raw extra area holds a Zip64 field exactly when the item became a Zip64 entry.
    const std::vector<uint8_t> raw = Unhex(r[16]);
    bool rawZip64 = false;
    // A field is a two-byte id, a two-byte length and its data, so one with 16 data bytes moves k
    // by 20. The loop stops when fewer than four bytes are left for another header.
    for (size_t k = 0; k + 4 <= raw.size(); k += 4 + ZAGetLE16(raw.data() + k + 2))
      rawZip64 = rawZip64 || ZAGetLE16(raw.data() + k) == ZAExtraZip64;
    EXPECT_EQ(it.bHugeFile, rawZip64);
  }
  EXPECT_EQ(anyHuge, expectHuge);
  // The lengths returned for the records must add up to the directory size stated in the end
  // record.
  EXPECT_EQ(pos - cd.start, cd.size);
  ExpectIndexInStep(dir);
}

TEST(ZADirArrayTest, ReadsPythonArchives) {
  kwtest::ScratchRoot root;
  const struct {
    const char* kind;
    bool zip64;
    bool huge;
  } kinds[] = {{"plain", false, false}, {"utf8", false, false}, {"zip64", true, true}, {"force64", false, false}};
  // The two flags are separate: zip64 concerns the end of the archive, huge the entries. For
  // force64 no Zip64 data is expected in the central directory; its local headers have a test of
  // their own.
  for (const auto& k : kinds) {
    const std::string path = root.Path() + "/" + k.kind + ".zip";
    ASSERT_EQ(kwzip::RunRecordsScript(std::string("make ") + k.kind + " " + kwtest::Quote(path))
                  .exitCode,
              0);
    CompareWithZipfile(path, k.zip64, k.huge);
  }
}

TEST(ZADirArrayTest, ReadsPythonZip64Values) {
  kwtest::ScratchRoot root;
  const std::string path = root.Path() + "/z.zip";
  ASSERT_EQ(kwzip::RunRecordsScript("make zip64 " + kwtest::Quote(path)).exitCode, 0);
  const CentralDirectory cd = Locate(path);
  TZADirArray dir;
  dir.SetCount(static_cast<int>(cd.count));
  size_t pos = cd.start;
  for (int i = 0; i < dir.Count(); ++i) pos += dir.ReadCentralItem(i, std::span<const uint8_t>(cd.bytes).subspan(pos), true);
  // The first entry: both sizes in the Zip64 field; the others: only the header offset.
  const TDirItem& big = dir.GetItem(0);
  // The size 200 would easily fit here. It is the sentinel that sends the reader to the Zip64
  // field, not how large the value is.
  EXPECT_EQ(big.CentralDir.compSize, ZASentinel32);
  EXPECT_EQ(big.CentralDir.unCompSize, ZASentinel32);
  EXPECT_EQ(big.Zip64ExtInfo.compSize, 200u);
  EXPECT_EQ(big.Zip64ExtInfo.uncompSize, 200u);
  EXPECT_TRUE(big.bHugeFile);
  const TDirItem& small = dir.GetItem(1);
  EXPECT_EQ(small.CentralDir.compSize, 5u);
  EXPECT_EQ(small.CentralDir.relOffsetLH, ZASentinel32);
  // This field holds just the offset, since the sizes are given in the record itself. The reader
  // must therefore take values only for fields that hold a sentinel, or it would read the offset
  // as a size.
  EXPECT_EQ(small.Zip64ExtInfo.relOffsetLH, 257u);
  EXPECT_TRUE(small.bHugeFile);
}

TEST(ZADirArrayTest, ReadsPythonLocalZip64Headers) {
  kwtest::ScratchRoot root;
  int sentinels = 0;
  for (const char* kind : {"force64", "zip64"}) {
    const std::string path = root.Path() + "/" + kind + ".zip";
    ASSERT_EQ(
        kwzip::RunRecordsScript(std::string("make ") + kind + " " + kwtest::Quote(path)).exitCode,
        0);
    const std::string file = kwtest::ReadFile(path);
    const std::vector<uint8_t> bytes(file.begin(), file.end());
    const auto all = std::span<const uint8_t>(bytes);
    for (const auto& r : PythonLines("local " + kwtest::Quote(path))) {
      const size_t p = std::stoull(r[0]);
      const TZALocalFileHeader lh = TZALocalFileHeader::Read(all.subspan(p));
      EXPECT_EQ(lh.signature, ZALocalFileHeaderSignature);
      // The extra area begins after the fixed header and the name, whose length differs from entry
      // to entry.
      const auto area = all.subspan(p + TZALocalFileHeader::Size + lh.nameLength, lh.extraLength);
      EXPECT_EQ(kwtest::Hex(area), r[3]);
      // A central record filled from the local header, as the directory rebuild does.
      TZAZipCentralDir cd;
      cd.compSize = lh.compSize;
      cd.unCompSize = lh.unCompSize;
      // A local header has no offset of its own. The real position is filled in so that this field
      // holds no sentinel, and the reader does not look for an offset in Zip64 data that contains
      // only the two sizes.
      cd.relOffsetLH = static_cast<uint32_t>(p);
      TZAZip64ExtendedInfo z = ZAZip64InfoOf(cd);
      for (const auto& f : ZASplitExtraFields(area))
        if (f.headerID == ZAExtraZip64) {
          // Two sizes of eight bytes each make 16.
          EXPECT_EQ(f.dataSize, 16);
          ZAReadZip64Field(cd, *f.pData, z);
          // Both sizes are in the field whether or not the header needs them.
          TZAZipCentralDir both = cd;
          // With both sentinels set the reader has to take both sizes. z2 starts empty, so the
          // values compared below can only come from the field.
          both.compSize = both.unCompSize = ZASentinel32;
          TZAZip64ExtendedInfo z2;
          ZAReadZip64Field(both, *f.pData, z2);
          EXPECT_EQ(z2.compSize, std::stoull(r[1]));
          EXPECT_EQ(z2.uncompSize, std::stoull(r[2]));
        }
      if (lh.compSize == ZASentinel32) ++sentinels;
      EXPECT_EQ(ZAEntryCompSize(cd, z), std::stoull(r[1]));
      EXPECT_EQ(ZAEntryUncompSize(cd, z), std::stoull(r[2]));
    }
  }
  // This makes sure that at least one header really needed its Zip64 field; otherwise the
  // comparisons could pass on 32-bit sizes alone.
  EXPECT_GT(sentinels, 0);
}

TEST(ZADirArrayTest, ReadsDosHostOemNames) {
  kwtest::ScratchRoot root;
  const std::string path = root.Path() + "/dos.zip";
  ASSERT_EQ(kwzip::RunRecordsScript("make doshost " + kwtest::Quote(path)).exitCode,
            0);
  const CentralDirectory cd = Locate(path);
  const auto rows = PythonLines("dump " + kwtest::Quote(path));
  TZADirArray dir;
  dir.SetCount(static_cast<int>(cd.count));
  size_t pos = cd.start;
  // The second string is split because a hexadecimal escape takes in each hex digit that follows,
  // and the b and e of ber would be swallowed.
  const char* expected[] = {"caf\xC3\xA9.txt", ("\xC3\x84rger/\xC3\xBC" "ber.txt"), "\xC2\xBD\xC3\xB1.txt"};
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < dir.Count(); ++i) {
    pos += dir.ReadCentralItem(i, std::span<const uint8_t>(cd.bytes).subspan(pos), true);
    // Host 0 is DOS, and that is why these names are decoded through the OEM code page and not as
    // UTF-8.
    EXPECT_EQ(dir.GetItem(i).CentralDir.versionMadeBy >> 8, 0);
    EXPECT_EQ(plat::U8(dir.GetItem(i).Name), expected[i]);
    // zipfile reads these names through code page 437 as well.
    const std::vector<uint8_t> raw = Unhex(rows[static_cast<size_t>(i)][0]);
    EXPECT_EQ(dir.GetItem(i).Name, plat::AnsiToWide(std::string(raw.begin(), raw.end()), plat::CP_OEM_437));
  }
}

TEST(ZADirArrayTest, ReadsInfoZipArchives) {
  kwtest::ScratchRoot root;
  const std::string src = root.Path() + "/src";
  kwtest::Run("mkdir -p " + kwtest::Quote(src + "/d\xC3\xA9j\xC3\xA0"));
  kwtest::WriteFile(src + "/a.txt", "hello world\n");
  kwtest::WriteFile(src + "/d\xC3\xA9j\xC3\xA0/\xE6\x97\xA5\xE6\x9C\xAC.txt", std::string(3000, 'x'));
  kwtest::WriteFile(src + "/plain.bin", std::string(100, '\x01'));
  const struct {
    const char* name;
    const char* options;
    bool zip64;
  } runs[] = {{"plain.zip", "", false}, {"fz.zip", "-fz", true}};
  for (const auto& run : runs) {
    const std::string archive = root.Path() + "/" + run.name;
    // The change of directory makes the stored names relative to src, and the UTF-8 locale lets
    // zip handle the accented and Japanese names.
    const kwtest::CommandResult r = kwtest::Run("cd " + kwtest::Quote(src) + " && LC_ALL=C.UTF-8 zip -q -r " +
                                                run.options + " " + kwtest::Quote(archive) + " . 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    CompareWithZipfile(archive, run.zip64, run.zip64);
  }
  // The -fz directory holds Zip64 fields with the uncompressed size only.
  const CentralDirectory cd = Locate(root.Path() + "/fz.zip");
  TZADirArray dir;
  dir.SetCount(static_cast<int>(cd.count));
  size_t pos = cd.start;
  for (int i = 0; i < dir.Count(); ++i) {
    pos += dir.ReadCentralItem(i, std::span<const uint8_t>(cd.bytes).subspan(pos), true);
    const TDirItem& it = dir.GetItem(i);
    // Host 3 is Unix.
    EXPECT_EQ(it.CentralDir.versionMadeBy >> 8, 3);
    if (it.CentralDir.unCompSize == ZASentinel32) {
      EXPECT_TRUE(it.bHugeFile);
    }
  }
  int index = -1;
  // Only the ASCII letters are in the other case here. The accented letters stay as stored,
  // because the lookup does not fold them.
  EXPECT_TRUE(dir.FileExists(plat::W("D\xC3\xA9J\xC3\xA0/\xE6\x97\xA5\xE6\x9C\xAC.TXT"), index));
  EXPECT_EQ(plat::U8(dir.GetItem(index).Name), "d\xC3\xA9j\xC3\xA0/\xE6\x97\xA5\xE6\x9C\xAC.txt");
}

// --- damaged records ---

// One central record with the given name bytes, extra area and comment.
std::vector<uint8_t> Record(const std::string& name, const std::vector<uint8_t>& extra, const std::string& comment,
                            TZAZipCentralDir cd = {}) {
  // The three lengths are taken from the parts given and override those in cd, so the record is
  // consistent at first. Tests that need a damaged one cut bytes off afterwards or pass a
  // malformed extra area. Each part must stay below 65536 bytes for the casts to keep its length.
  cd.nameLength = static_cast<uint16_t>(name.size());
  cd.extraLength = static_cast<uint16_t>(extra.size());
  cd.commentLength = static_cast<uint16_t>(comment.size());
  std::vector<uint8_t> out(TZAZipCentralDir::Size);
  cd.Write(out.data());
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), extra.begin(), extra.end());
  out.insert(out.end(), comment.begin(), comment.end());
  return out;
}

// Wraps the data in the header of an extra field: id 0x1234 with four data bytes gives 34 12 04 00
// and then the data. The fields can be joined end to end to make an extra area.
std::vector<uint8_t> Field(uint16_t id, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  ZAAppendExtraField(out, id, data);
  return out;
}

// Builds the field through the same code that saves names, so the count and signature agree with
// the name, and tests of a bad count have to write the bytes themselves.
std::vector<uint8_t> Nucx(const std::u16string& name) {
  TUnicodeExtendedInfo info;
  info.SetName(name);
  std::vector<uint8_t> data;
  info.SaveToStream(data);
  return Field(ZAExtraUnicodeName, data);
}

TEST(ZADirArrayTest, ReadsTheOwnFields) {
  kwtest::ScratchRoot root;
  TZAZipCentralDir cd;
  cd.versionMadeBy = 20;
  cd.extractVersion = 20;
  cd.genPurposeFlag = ZAFlagEncrypted;
  cd.compMethod = ZAMethodAES;
  std::vector<uint8_t> extra = Nucx(u"\u65E5\u672C/\u00C4.txt");
  // The values are version, vendor, strength and real compression method. 0x4541 is stored as the
  // letters A and E, strength 2 means AES-192, and 8 is deflate.
  const auto aes = Field(ZAExtraAES, ZABuildAesFieldData({2, 0x4541, 2, 8}));
  // The AES field comes second, so the reader has to go on past the name field to find it.
  extra.insert(extra.end(), aes.begin(), aes.end());
  const auto bytes = Record("qq/\x8E.txt", extra, "note", cd);
  TZADirArray dir;
  dir.SetCount(1);
  EXPECT_EQ(dir.ReadCentralItem(0, bytes, true), bytes.size());
  const TDirItem& it = dir.GetItem(0);
  EXPECT_EQ(it.Name, u"\u65E5\u672C/\u00C4.txt");  // the Unicode block's name wins
  EXPECT_EQ(it.ZAEncryptionAlgorithm, caAES_192);
  EXPECT_EQ(it.CompressionMethod, 8);
  // The record keeps the 99 it was stored with, which marks an AES entry, while CompressionMethod
  // gets the real method from the field. Code that unpacks data needs the latter.
  EXPECT_EQ(it.CentralDir.compMethod, 99);
  EXPECT_EQ(it.Comment, "note");
  EXPECT_FALSE(it.bHugeFile);
  ExpectIndexInStep(dir);
  int index = -1;
  EXPECT_TRUE(dir.FileExists(u"\u65E5\u672C/\u00C4.TXT", index));
  // Only the name that won is listed. The stored one, with byte 0x8E decoded to the capital A with
  // two dots, must not be found.
  EXPECT_FALSE(dir.FileExists(u"qq/\u00C4.txt", index));

  // Whatever "version needed" the archive's writer put there, the AES field is read.
  cd.extractVersion = 0x4114;
  TDirItem other;
  TZACentralItemNames names;
  // This function fills an item and hands the names back separately, without touching an index.
  // Putting the name into the list is left to the array's own method.
  ZAReadCentralItem(Record("x", aes, "", cd), true, other, names);
  EXPECT_EQ(other.ZAEncryptionAlgorithm, caAES_192);
  EXPECT_EQ(other.CompressionMethod, 8);
  // A short AES field is ignored.
  cd.extractVersion = 20;
  ZAReadCentralItem(Record("x", Field(ZAExtraAES, {2, 0, 'A', 'E', 3}), "", cd), true, other, names);
  // The same item held 8 from the read before, so this also shows that a new read sets the method
  // afresh from the record.
  EXPECT_EQ(other.CompressionMethod, 99);

  // A Unicode block with another signature leaves the stored name.
  ZAReadCentralItem(Record("kept.txt", Field(ZAExtraUnicodeName, {'X', 'U', 'C', 'N', 1, 0, 0, 0, 'a', 0}), "", cd),
                    true, other, names);
  EXPECT_EQ(names.Name, u"kept.txt");
  EXPECT_FALSE(names.UnicodeName.has_value());
}

TEST(ZADirArrayTest, ExtraFieldRunningPastTheAreaIsCut) {
  kwtest::ScratchRoot root;
  // Declared 10 bytes, 3 present before the comment starts.
  const std::vector<uint8_t> extra = {0xFE, 0xCA, 10, 0, 'a', 'b', 'c'};
  TDirItem item;
  TZACentralItemNames names;
  const auto bytes = Record("n", extra, "comment");
  // The length comes from the record's own extra length of 7, not from the 10 the field claims: 46
  // + 1 + 7 + 7 = 61 bytes. Otherwise the comment would be read from the wrong place.
  EXPECT_EQ(ZAReadCentralItem(bytes, true, item, names), bytes.size());
  ASSERT_EQ(item.ExtraFields.size(), 1u);
  // The stored size is the shortened one, so it agrees with the data that is held.
  EXPECT_EQ(item.ExtraFields[0].dataSize, 3);
  EXPECT_EQ(item.Comment, "comment");
}

TEST(ZADirArrayTest, DamagedRecordsAreRefused) {
  kwtest::ScratchRoot root;
  TZAZipCentralDir sizes64;
  sizes64.compSize = ZASentinel32;
  sizes64.unCompSize = ZASentinel32;
  TZAZipCentralDir offset64;
  offset64.relOffsetLH = ZASentinel32;
  // In a Zip64 field the uncompressed size comes first, so these eight bytes supply only that one.
  // A record with both sentinels needs 16.
  const auto eight = Field(ZAExtraZip64, {1, 0, 0, 0, 0, 0, 0, 0});
  const auto shortOffset = Field(ZAExtraZip64, {1, 0, 0, 0, 0, 0, 0});
  auto truncated = Record("name.txt", Field(0x1234, {1, 2, 3, 4}), "");
  // The record still states the full extra length, so what it announces is now two bytes more than
  // the data holds.
  truncated.resize(truncated.size() - 2);  // the archive ends inside the extra area
  auto noComment = Record("name.txt", {}, "comment");
  noComment.resize(noComment.size() - 1);
  // The cases mark where leniency ends. Field data that runs past the area is merely shortened, as
  // shown above, but a field header needs four bytes, so an area of three is refused. The same
  // goes for a missing Zip64 value, since the sentinel left in its place is no usable size or
  // offset.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"record cut inside its extra area", truncated},
      {"record cut inside its comment", noComment},
      {"record cut inside its header", std::vector<uint8_t>(45, 0)},
      {"extra area ending inside a field header", Record("n", {0x34, 0x12, 0}, "")},
      {"zip64 field without the compressed size", Record("n", eight, "", sizes64)},
      {"zip64 field one byte short of the offset", Record("n", shortOffset, "", offset64)},
      {"unicode block count past its data", Record("n", Field(ZAExtraUnicodeName, {'N', 'U', 'C', 'X', 5, 0, 0, 0, 'a', 0}), "")},
  };
  for (const auto& c : cases) {
    TDirItem item;
    TZACentralItemNames names;
    EXPECT_EQ(CodeOf([&] { ZAReadCentralItem(c.bytes, true, item, names); }), 48) << c.what;
  }
}

TEST(ZADirArrayTest, HostileNamesAreReadAsTheyAreStored) {
  // The record is whole: its entry is read, and extraction refuses the name later.
  kwtest::ScratchRoot root;
  std::u16string nul = u"a";
  // The zero unit is added on its own because a string built from a plain literal would end at it.
  // The byte version below passes its length of 3 for the same reason.
  nul += u'\0';
  nul += u"b";
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::u16string name;
  } cases[] = {
      {"name with a control character", Record("a\x01" "b", {}, ""), u"a\x01" u"b"},
      {"name with NUL", Record(std::string("a\0b", 3), {}, ""), nul},
      {"name with DEL and a line feed", Record("x\x7F\ny", {}, ""), u"x\x7F\ny"},
      {"unicode name with a line feed", Record("ok", Nucx(u"bad\nname"), ""), u"bad\nname"},
  };
  for (const auto& c : cases) {
    TZADirArray dir;
    dir.SetCount(1);
    // The full length is returned for these names as well, so the records after such an entry can
    // still be reached.
    EXPECT_EQ(dir.ReadCentralItem(0, c.bytes, true), c.bytes.size()) << c.what;
    EXPECT_EQ(dir.GetItem(0).Name, c.name) << c.what;
    int index = -1;
    // The lookup must go by the length of the name and not stop at a zero unit, or the name a,
    // NUL, b would be treated as just a.
    EXPECT_TRUE(dir.FileExists(c.name, index)) << c.what;
    EXPECT_EQ(index, 0) << c.what;
  }
}

}  // namespace
}  // namespace kw
