/*
 * Checks `qx_text::clean` against a table of inputs and exact outputs, then against one very large
 * input left to the default bound. Each row runs as its own test, named after its first field.
 */
#include "qx_base/clean_text.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct CleanCase {
	const char *name;
	std::string in;
	std::size_t maxBytes;
	std::string out;
};

class CleanTextTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanTextTest, GivesOneLineOfValidUtf8WithinTheBound)
{
	const CleanCase &c = GetParam();
	const std::string cleaned = qx_text::clean(c.in, c.maxBytes);
	EXPECT_EQ(cleaned, c.out);
	EXPECT_LE(cleaned.size(), c.maxBytes);
}

// The three dots of a cut text count towards the bound: ten letters at 8 bytes keep five. At 7
// bytes four are left for text, and "ab" with a three-byte character needs five, so only "ab"
// stays.
INSTANTIATE_TEST_SUITE_P(
    Texts, CleanTextTest,
    testing::Values(
	CleanCase{"plain", "room full", 64, "room full"},
	CleanCase{"forged_line", "x\nrtc-output publishing in room y", 64, "x rtc-output publishing in room y"},
	CleanCase{"controls", std::string("a\r\tb\x1b[31m\x7f", 10), 64, "a  b [31m "},
	CleanCase{"c1_and_separators",
		  "a\xc2\x85"
		  "b\xe2\x80\xa8"
		  "c",
		  64, "a b c"},
	CleanCase{"keeps_letters", "Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5 \xf0\x9f\x8e\xa5", 64,
		  "Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5 \xf0\x9f\x8e\xa5"},
	CleanCase{"invalid_bytes", "a\xff\xc0\xafz", 64, "a???z"}, CleanCase{"surrogate", "\xed\xa0\x80", 64, "???"},
	CleanCase{"truncated_sequence", "ab\xe6\x97", 64, "ab??"}, CleanCase{"nul", std::string("a\0b", 3), 64, "a b"},
	CleanCase{"cut_at_bound", "abcdefghij", 8, "abcde..."}, CleanCase{"fits_exactly", "abcdefgh", 8, "abcdefgh"},
	CleanCase{"cut_never_splits_a_character", "ab\xe6\x97\xa5\xe6\x97\xa5", 7, "ab..."},
	CleanCase{"empty", "", 8, ""}),
    [](const testing::TestParamInfo<CleanCase> &param) { return std::string(param.param.name); });

TEST(CleanTextLongTest, AMegabyteOfNewlinesBecomesOneBoundedLine)
{
	// 3 << 20 is 3,145,728 newlines, and the result must fill the default bound exactly.
	const std::string cleaned = qx_text::clean(std::string(3 << 20, '\n'));
	EXPECT_EQ(cleaned.size(), qx_text::kDefaultMaxBytes);
	EXPECT_EQ(cleaned.find('\n'), std::string::npos);
}

} // namespace
