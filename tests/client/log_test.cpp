// The library's log: every line timestamped, levelled, within its limit, without secrets.

#include <fstream>
#include <sstream>

#include "loopback_fixture.h"

namespace qxrtc_client_test {
namespace {

using LogTest = LoopbackTest;

// A file that cannot be opened gives an empty string. Checks that a text is absent would then
// pass, so the tests also look for text that must be there.
std::string readText(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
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

TEST_F(LogTest, WritingStopsAtTheSizeLimit)
{
	qxrtc::RtcClientConfig c = config(&observer);
	c.logPath = dir.path() + "/small.log";
	c.logFileSizeLimit = 400;
	ASSERT_EQ(client->initialize(&c), 0);
	// Fifty lines with timestamps come to well over 400 bytes, so the file must stop part way. The
	// notice that says so has to fit within the limit as well.
	for (int i = 0; i < 50; ++i) {
		client->log(1, "line " + std::to_string(i));
	}
	const std::string text = readText(c.logPath);
	EXPECT_LE(text.size(), 400u);
	EXPECT_NE(text.find("line 0"), std::string::npos);
	EXPECT_EQ(text.find("line 49"), std::string::npos);
	EXPECT_NE(text.find("log size limit reached"), std::string::npos);
	// The 50 lines from the loop and one that the loop did not write.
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
