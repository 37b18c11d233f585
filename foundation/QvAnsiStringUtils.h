// The small text, character and number routines of the foundation, the per-thread
// IsMainThread flag and the environment lookup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kw {

// True only on the thread that ran the program's start-up.
bool IsMainThread();
// For the start-up code (and tests) that must mark a thread.
void SetIsMainThread(bool value);

// Per-thread result of the last PosCharA, PosA or PosW.
int32_t& LastPosition();

// The temp folder that GetEnvVar returns for TEMP/TMP; guarded by a lock.
std::u16string GetTempFolderOverride();
void SetTempFolderOverride(std::u16string_view folder);

int32_t IntMin(int32_t a, int32_t b);
int64_t Int64Min(int64_t a, int64_t b);
std::u16string TrimBlanks(std::u16string_view s);
// The 8-bit upper-casing of the 8-bit case-insensitive routines (UpperCaseGermanA and
// AnsiReplaceIgnoreCase): the service's form works on Windows-1252 umlauts.
char UpCaseGerman(char c);
char LoCaseGerman(char c);
std::string UpperCaseGermanA(std::string_view s);
std::u16string ByteToHex(uint8_t b);
std::u16string WordToHex(uint16_t w);
std::u16string LongToHex(uint32_t v);
std::u16string IntToStrWidth(int32_t value, int width);
std::u16string BoolToYN(bool b);
std::string SpacesToZeros(std::string_view s);
std::u16string PadRight(std::u16string_view s, int width);
std::u16string PadLeft(std::u16string_view s, int width);
bool StartsWith(std::u16string_view s, std::u16string_view prefix);
int CompareTextLocale(std::u16string_view a, std::u16string_view b);

int32_t PosCharA(char c, std::string_view s);
int32_t PosA(std::string_view sub, std::string_view s);
int32_t PosW(std::u16string_view sub, std::u16string_view s);

bool ReplaceStrA(std::string& s, std::string_view find, std::string_view replacement);
bool ReplaceStrW(std::u16string& s, std::u16string_view find, std::u16string_view replacement);
bool ReplaceIgnoreCase(std::u16string& s, std::u16string_view find, std::u16string_view replacement,
                       bool firstOnly, bool wholeWord);
bool AnsiReplaceIgnoreCase(std::string& s, std::string_view find, std::string_view replacement,
                           bool firstOnly, bool wholeWord);
bool ReplaceUnlessFollowedBy(std::u16string& s, std::u16string_view find, std::u16string_view replacement,
                             std::u16string_view x1 = {}, std::u16string_view x2 = {},
                             std::u16string_view x3 = {});
std::u16string StringReplaceIgnoreCase(std::u16string_view s, std::u16string_view find,
                                       std::u16string_view replacement);

// A program's own forms of two routines (the control panel has both): UpCaseGerman, and
// with it every 8-bit case-insensitive routine, and ReplaceIgnoreCase, and with it
// StringReplaceIgnoreCase. Set at start-up; nullptr brings back the foundation's own.
using TUpCaseGermanForm = char (*)(char c);
using TReplaceIgnoreCaseForm = bool (*)(std::u16string& s, std::u16string_view find,
                                        std::u16string_view replacement, bool firstOnly, bool wholeWord);
void SetUpCaseGermanForm(TUpCaseGermanForm form);
void SetReplaceIgnoreCaseForm(TReplaceIgnoreCaseForm form);

// Which program reads the process environment: the service never does, the control panel does.
// Set at start-up: the start value of the temp override is taken again with the new source.
enum class EnvironmentSource { None, Process };
void SetEnvironmentSource(EnvironmentSource source);
std::u16string GetEnvVar(std::u16string_view name);
std::u16string ReadEnvironmentVar(std::u16string_view name);
// The identity conversion that the warning routine passes its text through.
std::u16string ConvertText(std::u16string_view s);

}  // namespace kw
