// The QXRTC_LOOPBACK grammar.

#include <cstdlib>

#include "loopback_fixture.h"

namespace qxrtc_client_test {
namespace {

using SettingsTest = LoopbackTest;

// applySettings answers with an empty string when it took the text and with an error message
// otherwise, so this test looks only at whether the answer is empty.
TEST_F(SettingsTest, GoodAndBadSettings)
{
	// Empty entries between semicolons are accepted, and so are spaces around names, values and
	// colons. After create-room=fail come a signed code and then a message, and the message may
	// hold colons itself.
	const char *good[] = {
	    "",
	    ";;",
	    "login=ok",
	    " login = fail ; join=hang ",
	    "login=fail:2",
	    "login = fail : 1 ",
	    "create-room=fail",
	    "create-room=fail:-7",
	    "create-room=fail:-7:quota exceeded",
	    "create-room=fail:3:a: message with colons",
	    "create-room=noroom",
	    "local-stream=none",
	    "leave=hold;delay=0;initialize=-3",
	    "delay=50",
	};
	for (const char *text : good) {
		SCOPED_TRACE(text);
		EXPECT_EQ(lb::applySettings(text), "");
	}
	// Which words are accepted depends on the step: fail suits login but not leave, and noroom
	// suits create-room but not join. The number after login=fail is a count of at least 1,
	// whereas create-room takes a code such as -7; 99999999999 does not fit in 32 bits.
	const char *bad[] = {
	    "login",
	    "login=maybe",
	    "leave=fail",
	    "local-stream=hang",
	    "join=noroom",
	    "create-room=fail:x:message",
	    "create-room=fail:99999999999",
	    "initialize=",
	    "initialize=1.5",
	    "delay=-1",
	    "delay=soon",
	    "record=",
	    "bogus=1",
	    "login=ok:5",
	    "login=fail:0",
	    "login=fail:-1",
	    "login=fail:x",
	    "login=fail:",
	    "login=fail:2:3",
	    "join=fail:2",
	    "=ok",
	};
	for (const char *text : bad) {
		SCOPED_TRACE(text);
		EXPECT_NE(lb::applySettings(text), "");
	}
}

TEST_F(SettingsTest, SettingsSteerTheSteps)
{
	ASSERT_EQ(lb::applySettings("initialize=-3"), "");
	EXPECT_EQ(initialize(), -3);
	// This text does not mention initialize, yet initialize() then returns 0 instead of -3: each
	// application starts from the defaults and does not add to the one before.
	ASSERT_EQ(lb::applySettings("login=fail;create-room=fail:-7:quota exceeded;local-stream=none"), "");
	ASSERT_EQ(initialize(), 0);
	client->login("u", "t");
	const qxrtc::RoomConfig room = roomConfig();
	client->createRoom(&room);
	EXPECT_FALSE(client->createLocalStream());
	// Only the login and the room creation answer through the observer; the missing local stream
	// shows in the return value above. That makes two events, heard in the order of the calls.
	ASSERT_TRUE(observer.waitFor(2));
	const std::vector<Heard> heard = observer.heard();
	EXPECT_EQ(heard[0].name, "loginFailed");
	EXPECT_EQ(heard[1].name, "createRoomFailed");
	EXPECT_EQ(heard[1].code, -7);
	EXPECT_EQ(heard[1].message, "quota exceeded");
}

// A service that refuses the first logins and then lets them in.
TEST_F(SettingsTest, ACountedLoginFailureFailsOnlyTheFirstLogins)
{
	ASSERT_EQ(lb::applySettings("login=fail:2;delay=1"), "");
	ASSERT_EQ(initialize(), 0);
	for (int login = 0; login < 4; ++login) {
		client->login("u", "t");
	}
	ASSERT_TRUE(observer.waitFor(4));
	EXPECT_EQ(observer.names(),
		  (std::vector<std::string>{"loginFailed", "loginFailed", "loginSuccess", "loginSuccess"}));
}

TEST_F(SettingsTest, BadSettingsLeaveTheDefaults)
{
	ASSERT_EQ(lb::applySettings("login=fail"), "");
	// The second entry is the bad one. The login that succeeds below shows that neither the
	// login=fail in front of it nor the one applied earlier stays in force.
	const std::string error = lb::applySettings("login=fail;bogus");
	EXPECT_NE(error.find("bogus"), std::string::npos) << error;
	ASSERT_EQ(initialize(), 0);
	client->login("u", "t");
	ASSERT_TRUE(observer.waitFor(1));
	EXPECT_EQ(observer.names(), std::vector<std::string>{"loginSuccess"});
}

TEST_F(SettingsTest, ResetAppliesTheEnvironmentAgain)
{
	TempDir recording;
	const std::string settings = "initialize=-5;record=" + recording.path() + "/room";
	ASSERT_EQ(setenv("QXRTC_LOOPBACK", settings.c_str(), 1), 0);
	lb::reset();
	EXPECT_EQ(initialize(), -5);
	// A bad value in the environment also ends in the defaults: initialize() gives 0, not the -5
	// of the previous reset.
	ASSERT_EQ(setenv("QXRTC_LOOPBACK", "initialize=oops", 1), 0);
	lb::reset();
	EXPECT_EQ(initialize(), 0);
	// The variable belongs to the whole process, so it is removed and the room reset before other
	// tests run.
	ASSERT_EQ(unsetenv("QXRTC_LOOPBACK"), 0);
	lb::reset();
	EXPECT_TRUE(std::filesystem::is_directory(recording.path() + "/room"));
}

} // namespace
} // namespace qxrtc_client_test
