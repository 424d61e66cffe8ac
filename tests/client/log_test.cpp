// The library's log: every line timestamped, levelled, on one line, within its limits,
// without secrets, and a flood of lines bounded in memory and on disk.

#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>

#include "loopback_fixture.h"
#include "qxrtc_common/media_log.h"

namespace qxrtc_client_test {
namespace {

using LogTest = LoopbackTest;
using qxrtc_common::MediaLog;

// A file that cannot be opened gives an empty string. Checks that a text is absent would then
// pass, so the tests also look for text that must be there.
std::string readText(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

std::vector<std::string> readLines(const std::string &path)
{
	std::ifstream in(path);
	std::vector<std::string> lines;
	for (std::string line; std::getline(in, line);) {
		lines.push_back(line);
	}
	return lines;
}

// A log whose clock the test moves.
struct DrivenLog {
	explicit DrivenLog(const std::string &path) : log([this] { return now; }) { log.configure(path, 0); }
	void advance(qxrtc_common::MediaLog::Clock::duration by) { now += by; }

	qxrtc_common::MediaLog::Clock::time_point now{};
	qxrtc_common::MediaLog log;
};

// The count a suppression line gives, or -1 for another line.
int64_t suppressedCount(const std::string &line)
{
	static const std::regex pattern("log: ([0-9]+) more lines like this were suppressed: ");
	std::smatch match;
	return std::regex_search(line, match, pattern) ? std::stoll(match[1]) : -1;
}

TEST_F(LogTest, SecretsNeverReachTheLog)
{
	ASSERT_EQ(initialize(), 0);
	const std::string token = "tok-9f8e7d";
	const qxrtc::RoomConfig room = roomConfig(); // its address carries "auth=s3cr3t-key"
	// Login and createRoom are what make the token and the address known as secrets, so they come
	// before the lines that repeat them.
	client->login("live_pin", token);
	client->createRoom(&room);
	client->log(1, "token is " + token + " address " + room.serviceAddress);
	// The line break must turn into a space; otherwise the text after it would stand in the file
	// as an entry of its own.
	client->log(3, "the key alone: auth=s3cr3t-key\nforged line");
	ASSERT_TRUE(lb::waitUntilIdle());

	const std::string text = readText(dir.path() + "/media.log");
	EXPECT_EQ(text.find(token), std::string::npos) << text;
	EXPECT_EQ(text.find("s3cr3t-key"), std::string::npos) << text;
	EXPECT_EQ(text.find("push.example.test/live"), std::string::npos) << text;
	EXPECT_NE(text.find("[1] token is <redacted> address <redacted>"), std::string::npos) << text;
	EXPECT_NE(text.find("[3] the key alone: <redacted> forged line"), std::string::npos) << text;
	EXPECT_NE(text.find("loopback: create room live_pin at <redacted>"), std::string::npos) << text;
	for (const lb::LogLine &line : lb::logLines()) {
		EXPECT_EQ(line.text.find(token), std::string::npos);
	}
	// Each line starts with a UTC time.
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);) {
		SCOPED_TRACE(line);
		// A time of the form YYYY-MM-DDTHH:MM:SS.mmmZ takes 24 characters, which puts the T at
		// index 10 and the Z at 23. The length check keeps the indexing in range.
		ASSERT_GE(line.size(), 25u);
		EXPECT_EQ(line[4], '-');
		EXPECT_EQ(line[10], 'T');
		EXPECT_EQ(line[23], 'Z');
	}
}

TEST_F(LogTest, ReplacementsAreNotSearchedAgain)
{
	ASSERT_EQ(initialize(), 0);
	client->login("u", "d"); // a secret that "<redacted>" itself holds
	// Each of the four d's is replaced in a single pass. Searching the result again would find the
	// d's inside "<redacted>" and expand those too.
	client->log(2, "odd dad");
	const std::vector<lb::LogLine> lines = lb::logLines();
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back().text, "o<redacted><redacted> <redacted>a<redacted>");
}

// Outside text as it is kept and written: on one line, valid UTF-8, at most the bound, with
// every secret hidden whole, however long the text.
TEST(MediaLogTest, EachTextBecomesOneCleanBoundedLine)
{
	constexpr size_t kMax = qxrtc_common::MediaLog::kMaxTextBytes;
	const std::string secret = "SECRETVALUE-0123456789";
	const std::string threeMegabytes(3 << 20, 'x');
	const struct {
		const char *name;
		std::string text;
		std::string expected; // the whole line kept, when the case knows it
		std::string prefix;   // else how it starts
		std::string absent;   // and what it never holds
	} cases[] = {
	    {"newlines", "first\nsecond\r\nthird", "first second  third", "", ""},
	    {"control characters",
	     "a\tb\x01"
	     "c\x7f"
	     "d\x1b[2J",
	     "a b c d [2J", "", ""},
	    {"invalid UTF-8", "caf\xc3 \xff\xfe ok \xe2\x82\xac", "caf? ?? ok \xe2\x82\xac", "", ""},
	    {"a secret across a line break", "key " + secret + "\nnext", "key <redacted> next", "", ""},
	    {"a secret at the cut", std::string(kMax - 8, 'a') + secret, "", std::string(kMax - 8, 'a') + "<re",
	     "SECRET"},
	    {"a 3 MB line", threeMegabytes, "", std::string(kMax - 3, 'x') + "...", ""},
	    {"a 3 MB line ending in a secret", threeMegabytes + secret, "", std::string(kMax - 3, 'x'), "SECRET"},
	    // Every byte is a secret's place: the redaction stays linear.
	    {"3 MB of secrets", std::string(3 << 20, 'z'), "", "<redacted><redacted>", "z"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		qxrtc_common::MediaLog log;
		log.configure(dir.path() + "/media.log", 0);
		log.addSecret(secret);
		log.addSecret("z");
		log.addSecret("never-present");
		log.write(2, c.text);

		const std::vector<lb::LogLine> kept = log.lines();
		ASSERT_EQ(kept.size(), 1u);
		const std::string &text = kept[0].text;
		EXPECT_LE(text.size(), kMax);
		if (!c.expected.empty()) {
			EXPECT_EQ(text, c.expected);
		} else {
			EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text.substr(0, 80);
			EXPECT_EQ(text.size(), kMax);
			EXPECT_EQ(text.substr(kMax - 3), "...");
		}
		if (!c.absent.empty()) {
			EXPECT_EQ(text.find(c.absent), std::string::npos) << text.substr(0, 80);
		}
		const std::vector<std::string> written = readLines(dir.path() + "/media.log");
		ASSERT_EQ(written.size(), 1u);
		EXPECT_EQ(written[0].substr(written[0].find("] ") + 2), text);
	}
}

TEST(MediaLogTest, ABurstOfOneKindIsCollapsedAndCounted)
{
	TempDir dir;
	DrivenLog driven(dir.path() + "/media.log");
	qxrtc_common::MediaLog &log = driven.log;
	for (int i = 0; i < 20; ++i) {
		// The same kind: only the numbers and ids differ.
		log.write(2, "frame " + std::to_string(i) + " of room-" + std::to_string(i * 7) + " late");
		driven.advance(std::chrono::milliseconds(10));
	}
	log.write(2, "another kind");
	log.write(3, "frame 1 of room-1 late"); // another level is another kind
	driven.advance(qxrtc_common::MediaLog::kBurstWindow);
	log.write(2, "after the burst");

	std::vector<std::string> texts;
	for (const lb::LogLine &line : log.lines()) {
		texts.push_back(line.text);
	}
	std::vector<std::string> expected;
	for (int i = 0; i < qxrtc_common::MediaLog::kBurstLines; ++i) {
		expected.push_back("frame " + std::to_string(i) + " of room-" + std::to_string(i * 7) + " late");
	}
	expected.insert(expected.end(),
			{"another kind", "frame 1 of room-1 late",
			 "log: 15 more lines like this were suppressed: frame 0 of room-0 late", "after the burst"});
	EXPECT_EQ(texts, expected);
	EXPECT_EQ(readLines(dir.path() + "/media.log").size(), expected.size());
}

// A million lines, of one kind and of ever new kinds: what is kept stays at its bound, what
// is written stays a few lines per second, and every line is either written or counted.
TEST(MediaLogTest, AFloodStaysBoundedAndIsAccountedFor)
{
	constexpr int kFlood = 1000000;
	// The flood lasts ten seconds of the log's clock.
	constexpr auto kStep = std::chrono::microseconds(10);
	constexpr int kSeconds = 10;
	constexpr size_t kBurstsPerSecond = kSeconds + 2;
	const struct {
		const char *name;
		std::string (*text)(int);
		size_t maxWritten;
	} cases[] = {
	    // A burst and its count per second.
	    {"one kind",
	     [](int i) { return "frame " + std::to_string(i) + " dropped after " + std::to_string(i % 97) + " ms"; },
	     kBurstsPerSecond * (qxrtc_common::MediaLog::kBurstLines + 1)},
	    // The bursts of a few dozen kinds and their counts per second.
	    {"new kinds",
	     [](int i) {
		     std::string word;
		     for (int n = i; n > 0 || word.empty(); n /= 26) {
			     word.push_back(static_cast<char>('a' + n % 26));
		     }
		     return "event " + word;
	     },
	     kBurstsPerSecond * 100 * (qxrtc_common::MediaLog::kBurstLines + 1)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		const std::string path = dir.path() + "/media.log";
		DrivenLog driven(path);
		for (int i = 0; i < kFlood; ++i) {
			driven.log.write(1, c.text(i));
			driven.advance(kStep);
			if (i % 50000 == 0) {
				ASSERT_LE(driven.log.lines().size(), qxrtc_common::MediaLog::kKeptLines);
			}
		}
		driven.advance(qxrtc_common::MediaLog::kBurstWindow);
		driven.log.write(1, "flood over");

		const std::vector<std::string> written = readLines(path);
		EXPECT_LE(written.size(), c.maxWritten);
		int64_t floodLines = 0;
		int64_t suppressed = 0;
		for (const std::string &line : written) {
			if (const int64_t count = suppressedCount(line); count >= 0) {
				suppressed += count;
			} else if (line.find("flood over") == std::string::npos) {
				++floodLines;
			}
		}
		EXPECT_GT(suppressed, 0);
		EXPECT_EQ(floodLines + suppressed, kFlood);
		EXPECT_NE(written.back().find("flood over"), std::string::npos);
	}
}

TEST(MediaLogTest, KeepsTheLastLinesOnly)
{
	TempDir dir;
	DrivenLog driven(dir.path() + "/media.log");
	constexpr int kLines = 1000;
	for (int i = 0; i < kLines; ++i) {
		driven.log.write(1, "line " + std::to_string(i));
		driven.advance(qxrtc_common::MediaLog::kBurstWindow);
	}
	const std::vector<lb::LogLine> kept = driven.log.lines();
	ASSERT_EQ(kept.size(), qxrtc_common::MediaLog::kKeptLines);
	EXPECT_EQ(kept.front().text, "line " + std::to_string(kLines - qxrtc_common::MediaLog::kKeptLines));
	EXPECT_EQ(kept.back().text, "line " + std::to_string(kLines - 1));
	EXPECT_EQ(readLines(dir.path() + "/media.log").size(), static_cast<size_t>(kLines));
}

TEST_F(LogTest, WritingStopsAtTheSizeLimit)
{
	qxrtc::RtcClientConfig c = config(&observer);
	c.logPath = dir.path() + "/small.log";
	c.logFileSizeLimit = 400;
	ASSERT_EQ(client->initialize(&c), 0);
	// Lines of as many kinds, so that none is held back as a burst.
	const auto text = [](int i) {
		return std::string("line ") + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26);
	};
	for (int i = 0; i < 50; ++i) {
		client->log(1, text(i));
	}
	const std::string content = readText(c.logPath);
	EXPECT_LE(content.size(), 400u);
	EXPECT_NE(content.find(text(0)), std::string::npos);
	EXPECT_EQ(content.find(text(49)), std::string::npos);
	EXPECT_NE(content.find("log size limit reached"), std::string::npos);
	EXPECT_EQ(lb::logLines().size(), 51u); // kept in memory all the same
}

TEST_F(LogTest, EachInitializeNamesTheLogFile)
{
	qxrtc::RtcClientConfig c = config(&observer);
	c.logPath = dir.path() + "/first.log";
	ASSERT_EQ(client->initialize(&c), 0);
	client->log(2, "to the first");
	c.logPath = dir.path() + "/second.log";
	ASSERT_EQ(client->initialize(&c), 0);
	client->log(2, "to the second");
	// The files are read while the client is still in use, so a line must have reached its file by
	// the time log() returns.
	EXPECT_NE(readText(dir.path() + "/first.log").find("to the first"), std::string::npos);
	EXPECT_EQ(readText(dir.path() + "/first.log").find("to the second"), std::string::npos);
	EXPECT_NE(readText(dir.path() + "/second.log").find("to the second"), std::string::npos);
}

} // namespace
} // namespace qxrtc_client_test
