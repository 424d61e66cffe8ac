// What the library says of a failure: its reason through the optional entry point when it
// offers one, and every text of its own, reach the listener and the library's log redacted,
// on one line and bounded.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "publisher_test_support.h"
#include "qxrtc/failure_detail.h"

namespace {

using qxrtc_loopback::Outcome;
using qxrtc_loopback::Step;
using Heard = RecordingListener::Heard;

// What this program's own qxrtc_failure_detail answers: nothing until a test arms it.
struct ScriptedFailure {
	std::mutex mutex;
	bool armed = false;
	int32_t code = 0;
	std::string text; // copied whole into the record, cut without a zero when it fills it
	std::vector<const void *> asked;
};

ScriptedFailure &scripted()
{
	static ScriptedFailure instance;
	return instance;
}

class ArmedFailure {
public:
	ArmedFailure(int32_t code, std::string text)
	{
		std::lock_guard lock(scripted().mutex);
		scripted().asked.clear();
		scripted().armed = true;
		scripted().code = code;
		scripted().text = std::move(text);
	}
	~ArmedFailure()
	{
		std::lock_guard lock(scripted().mutex);
		scripted().armed = false;
	}
	ArmedFailure(const ArmedFailure &) = delete;
	ArmedFailure &operator=(const ArmedFailure &) = delete;

	static std::vector<const void *> asked()
	{
		std::lock_guard lock(scripted().mutex);
		return scripted().asked;
	}
};

} // namespace

// The entry point a client library may export, defined by this program (exported with it) in
// place of the loopback, which has none.
extern "C" int qxrtc_failure_detail(const void *object, struct QxrtcFailureDetail *detail)
{
	ScriptedFailure &failure = scripted();
	std::lock_guard lock(failure.mutex);
	failure.asked.push_back(object);
	if (!failure.armed || !detail || detail->structSize < sizeof(QxrtcFailureDetail)) {
		return -1;
	}
	detail->code = failure.code;
	const std::size_t length = std::min(failure.text.size(), sizeof(detail->text));
	std::memcpy(detail->text, failure.text.data(), length);
	if (length < sizeof(detail->text)) {
		detail->text[length] = '\0';
	}
	return 0;
}

namespace {

TEST_F(PublisherTest, ARefusalCarriesTheLibrarysReasonRedactedOnOneLineAndBounded)
{
	const std::string forged = "\r\nrtc-output publishing in room forged";
	const std::string full(QXRTC_FAILURE_TEXT_BYTES, 'x');
	struct Case {
		const char *name;
		Step step;
		int32_t code;
		std::string text;
		PublishResult result;
		std::string detail;
	};
	const Case cases[] = {
	    {"login, a text without a code", Step::kLogin, 0, "bad\ttoken secret-token" + forged,
	     PublishResult_Login_Failed,
	     "the service refused the login (bad token <redacted>  rtc-output publishing in room forged)"},
	    {"join, a code and a text", Step::kJoin, 432, "No such room", PublishResult_Join_Room_Failed,
	     "the room refused the join (code 432: No such room)"},
	    {"join, a code alone", Step::kJoin, 499, "", PublishResult_Join_Room_Failed,
	     "the room refused the join (code 499)"},
	    {"login, a record filled without its zero", Step::kLogin, 7, full, PublishResult_Login_Failed,
	     "the service refused the login (code 7: " + full + ")"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		qxrtc_loopback::reset();
		const ArmedFailure armed(c.code, c.text);
		RecordingListener heard;
		makePublisher(&heard);
		script(c.step, Outcome::kFail);
		ASSERT_TRUE(startRun());
		settle();
		const std::string room = c.step == Step::kJoin ? qxrtc_loopback::roomIds().at(0) : "";
		EXPECT_EQ(heard.results(), (std::vector<Heard>{{"result", c.result, room, c.detail}}));
		// Asked of the object that failed: the client after a login, the room after a join.
		const void *failed = c.step == Step::kJoin ? static_cast<const void *>(Peer::room(*publisher).get())
							   : static_cast<const void *>(Peer::client());
		EXPECT_EQ(ArmedFailure::asked(), std::vector<const void *>{failed});
		publisher->stop();
		settle();
		publisher.reset();
	}
}

TEST_F(PublisherTest, ARoomRefusalsHugeMessageReachesTheReportAndTheLogOnOneLineAndBounded)
{
	qxrtc_loopback::Script refuse;
	refuse.outcome = Outcome::kFail;
	refuse.code = -7;
	refuse.message = "quota\nrtc-output publishing in room forged \x1b[2J" + std::string(3 << 20, 'y');
	qxrtc_loopback::setScript(Step::kCreateRoom, refuse);
	makePublisher();
	ASSERT_TRUE(startRun());
	settle();
	const std::vector<Heard> results = listener.results();
	ASSERT_EQ(results.size(), 1u);
	const std::string &detail = results[0].detail;
	const std::string opening =
	    "the service refused the room (code -7: quota rtc-output publishing in room forged  [2Jy";
	EXPECT_EQ(detail.substr(0, opening.size()), opening);
	EXPECT_EQ(detail.substr(detail.size() - 6), "yy...)");
	EXPECT_LE(detail.size(), opening.size() + Peer::kLibraryTextBytes);

	const auto log = publisherLog();
	const auto line = std::find_if(log.begin(), log.end(), [](const auto &entry) {
		return entry.second.rfind("RtcSdkClient create room failed:-7,quota rtc-output", 0) == 0;
	});
	ASSERT_NE(line, log.end());
	EXPECT_LE(line->second.size(), 64 + Peer::kLibraryTextBytes);
	for (const auto &entry : log) {
		EXPECT_EQ(entry.second.find_first_of("\r\n\x1b"), std::string::npos) << entry.second.substr(0, 80);
	}
}

} // namespace
