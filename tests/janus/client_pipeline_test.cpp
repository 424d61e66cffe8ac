// The publishing pipeline itself, with Janus's real answers: a failure or a refused answer is
// told once through onError, the peer state is told, and Janus's candidates are all added -
// those that come before the answer right after webrtcbin took it.

#include <gtest/gtest.h>

#include <gst/gst.h>

#include <regex>

#include "client_support.h"
#include "janus_settings.h"
#include "publish_pipeline.h"

namespace qxtest {
namespace {

using qxrtc_janus::PeerState;
using qxrtc_janus::PublishPipeline;
using qxrtc_janus::Reply;

// A candidate of no one on the sandbox's media address: webrtcbin takes it and checks it in
// vain, inside the sandbox.
std::string strayCandidate(int port)
{
	return "candidate:9 1 UDP 2130706431 127.0.0.2 " + std::to_string(port) + " typ host";
}

// One pipeline, its events as names, and a publisher's session with the sandbox's Janus for its
// offer, all on one main loop, as in the library.
class PipelineRun {
public:
	PipelineRun()
	{
		loop.run([this] {
			qxrtc_janus::ConnectionEvents events;
			events.onTrickle = [this](qxrtc_janus::HandleId,
						  const qxrtc_janus::RemoteCandidate &candidate) {
				if (candidate.completed || !pipeline) {
					return;
				}
				++janusCandidates;
				pipeline->addRemoteCandidate(candidate.mlineIndex, candidate.candidate);
			};
			connection = std::make_unique<qxrtc_janus::JanusConnection>(loop.context(), std::move(events));
		});
	}
	~PipelineRun()
	{
		stopping.store(true);
		if (pusher.joinable()) {
			pusher.join();
		}
		loop.run([this] {
			if (pipeline) {
				pipeline->stop();
			}
			pipeline.reset();
			connection.reset();
		});
		loop.stop();
	}

	// Joins room `room` of the sandbox's Janus as a publisher.
	bool join(const std::string &room)
	{
		const std::string url = "ws://" + environmentOr("QX_JANUS_HOST", "127.0.0.1") + ":" +
					environmentOr("QX_JANUS_WS_PORT", "2000") + "/";
		if (!call([&](const qxrtc_janus::ReplyCallback &done) { connection->connect(url, done); }).ok() ||
		    !call([&](const qxrtc_janus::ReplyCallback &done) { connection->createSession(done); }).ok()) {
			return false;
		}
		const Reply attached = call([&](const qxrtc_janus::ReplyCallback &done) {
			connection->attach(qxrtc_janus::kVideoRoomPlugin, "pipeline-test",
					   [this, done](const Reply &reply, qxrtc_janus::HandleId id) {
						   handle = id;
						   done(reply);
					   });
		});
		if (!attached.ok()) {
			return false;
		}
		const Reply created = message({{"request", "create"}, {"room", room}});
		if (!created.ok() && created.errorCode != 427) {
			return false;
		}
		return message({{"request", "join"}, {"ptype", "publisher"}, {"room", room}}).ok();
	}

	// Starts the pipeline (VP8) with test media flowing (webrtcbin offers once both tracks'
	// caps reached it) and waits for its offer.
	bool start()
	{
		bool started = false;
		loop.run([&] {
			qxrtc_janus::PipelineEvents events;
			events.onOffer = [this](const std::string &sdp) {
				offer = sdp;
				heard.note("offer");
			};
			events.onCandidate = [this](unsigned mline, const std::string &candidate) {
				if (handle) {
					connection->trickle(handle, mline, {}, candidate);
				}
			};
			events.onError = [this](const std::string &why) {
				error = why;
				heard.note("error");
			};
			events.onPeerState = [this](PeerState state) {
				if (state == PeerState::kConnected) {
					heard.note("connected");
				}
			};
			pipeline = std::make_shared<PublishPipeline>(loop, qxrtc_janus::VideoCodec::kVp8,
								     qxrtc_janus::mediaAddressFromEnvironment(),
								     std::move(events));
			std::string why;
			started = pipeline->start(why);
		});
		if (!started) {
			return false;
		}
		// A video frame and about one and a half audio blocks every 33 ms, as a host's clock runs.
		pusher = std::thread([this, publishing = pipeline] {
			MediaRecords records;
			for (uint64_t n = 0; !stopping.load(); ++n) {
				const uint64_t timestamp = 1'000'000'000 + n * 33'333'333;
				const RtcVideoFrame frame = records.i420(timestamp);
				publishing->pushVideo(frame);
				const RtcAudioFrame block = records.audio(timestamp);
				publishing->pushAudio(block);
				if (n % 2 == 0) {
					const RtcAudioFrame next = records.audio(timestamp + 21'333'333);
					publishing->pushAudio(next);
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(33));
			}
		});
		return heard.waitFor("offer");
	}

	// Janus's answer to the offer, as its SDP text (empty when Janus refused the publish).
	std::string publish()
	{
		const Reply reply = message({{"request", "publish"}, {"audiocodec", "opus"}, {"videocodec", "vp8"}},
					    nlohmann::json{{"type", "offer"}, {"sdp", offer}});
		return reply.ok() && reply.jsep ? reply.jsep->value("sdp", std::string()) : std::string();
	}

	void onLoop(const std::function<void(PublishPipeline &)> &task)
	{
		loop.run([&] { task(*pipeline); });
	}

	qxrtc_janus::PipelineStats stats()
	{
		qxrtc_janus::PipelineStats copy;
		loop.run([&] { copy = pipeline->stats(); });
		return copy;
	}

	// Waits until the pipeline has added `count` remote candidates in all.
	bool waitForCandidates(int64_t count)
	{
		const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
		while (stats().remoteCandidates < count) {
			if (std::chrono::steady_clock::now() > deadline) {
				return false;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return true;
	}

	// Posts an error on the pipeline's bus from its element `name`, as a failing element does.
	void fault(const char *name)
	{
		onLoop([name](PublishPipeline &publishing) {
			GstElement *element = gst_bin_get_by_name(GST_BIN(publishing.element()), name);
			ASSERT_NE(element, nullptr) << name;
			gst_element_message_full(element, GST_MESSAGE_ERROR, GST_LIBRARY_ERROR,
						 GST_LIBRARY_ERROR_ENCODE, g_strdup("a fault of the test"), nullptr,
						 __FILE__, __func__, __LINE__);
			gst_object_unref(element);
		});
	}

	Heard heard;
	std::string error;       // loop thread until `heard` has "error"
	int janusCandidates = 0; // loop thread

private:
	Reply message(nlohmann::json body, std::optional<nlohmann::json> jsep = std::nullopt)
	{
		return call([&](const qxrtc_janus::ReplyCallback &done) {
			connection->sendMessage(handle, std::move(body), std::move(jsep), done);
		});
	}

	Reply call(const std::function<void(const qxrtc_janus::ReplyCallback &)> &send)
	{
		const std::optional<Reply> reply = loop.await<Reply>(
		    [&](std::function<void(Reply)> answer) { send([answer](const Reply &got) { answer(got); }); },
		    kWaitBound);
		if (!reply) {
			Reply timedOut;
			timedOut.errorCode = qxrtc_janus::kErrorTimeout;
			return timedOut;
		}
		return *reply;
	}

	qxrtc_glib::MainLoop loop;
	std::unique_ptr<qxrtc_janus::JanusConnection> connection; // loop thread
	qxrtc_janus::HandleId handle = 0;                         // loop thread
	std::shared_ptr<PublishPipeline> pipeline;                // loop thread
	std::atomic<bool> stopping{false};
	std::thread pusher;
	std::string offer; // loop thread until "offer"
};

std::string roomOfTest()
{
	std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
	for (char &c : name) {
		c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
	}
	return "qx-pipeline-" + name;
}

// What is made of Janus's answer before it is handed over.
struct AnswerCase {
	const char *name;
	std::string (*make)(const std::string &answer);
};

const AnswerCase kRefusedAnswers[] = {
    {"garbage", [](const std::string &) { return std::string("this is not a session description\r\n"); }},
    {"no_fingerprint",
     [](const std::string &answer) {
	     return std::regex_replace(answer, std::regex("a=fingerprint:[^\r\n]*\r\n"), "");
     }},
    {"one_media_line",
     [](const std::string &answer) {
	     const size_t second = answer.find("m=", answer.find("m=") + 2);
	     return second == std::string::npos ? answer : answer.substr(0, second);
     }},
};

class JanusPipelineAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(JanusPipelineAnswerTest, ARefusedAnswerIsToldOnceAndStopsTheMedia)
{
	PipelineRun run;
	ASSERT_TRUE(run.join(roomOfTest()));
	ASSERT_TRUE(run.start());
	const std::string answer = run.publish();
	ASSERT_FALSE(answer.empty());
	const std::string handed = GetParam().make(answer);
	ASSERT_NE(handed, answer);
	run.onLoop([&](PublishPipeline &pipeline) { pipeline.setAnswer(handed); });
	ASSERT_TRUE(run.heard.waitFor("error"));
	// Later faults and answers find the pipeline stopped: nothing more is told.
	run.onLoop([&](PublishPipeline &pipeline) { pipeline.setAnswer(answer); });
	run.onLoop([](PublishPipeline &) {});
	EXPECT_EQ(run.heard.count("error"), 1);
	EXPECT_EQ(run.heard.count("connected"), 0);
	std::printf("%s: %s\n", GetParam().name, run.error.c_str());
}

INSTANTIATE_TEST_SUITE_P(Answers, JanusPipelineAnswerTest, ::testing::ValuesIn(kRefusedAnswers),
			 [](const ::testing::TestParamInfo<AnswerCase> &param) {
				 return std::string(param.param.name);
			 });

TEST(JanusPipelineTest, ABusErrorIsToldOnceAndLaterPushesAreRefused)
{
	PipelineRun run;
	ASSERT_TRUE(run.join(roomOfTest()));
	ASSERT_TRUE(run.start());
	const std::string answer = run.publish();
	ASSERT_FALSE(answer.empty());
	run.onLoop([&](PublishPipeline &pipeline) { pipeline.setAnswer(answer); });
	ASSERT_TRUE(run.heard.waitFor("connected"));
	run.fault("encoder");
	ASSERT_TRUE(run.heard.waitFor("error"));
	run.onLoop([](PublishPipeline &) {});
	EXPECT_EQ(run.heard.count("error"), 1);
	EXPECT_NE(run.error.find("encoder"), std::string::npos) << run.error;
	EXPECT_NE(run.error.find("a fault of the test"), std::string::npos) << run.error;
	// The pipeline stopped on its own: a push is refused, not queued.
	MediaRecords records;
	const RtcVideoFrame frame = records.i420(1'000'000'000);
	const int64_t refusedBefore = run.stats().videoPool.refused;
	run.onLoop([&](PublishPipeline &pipeline) { pipeline.pushVideo(frame); });
	EXPECT_EQ(run.stats().videoPool.refused, refusedBefore + 1);
}

TEST(JanusPipelineTest, TwoFaultsAtOnceAreToldOnce)
{
	PipelineRun run;
	ASSERT_TRUE(run.join(roomOfTest()));
	ASSERT_TRUE(run.start());
	run.fault("encoder");
	run.fault("webrtc");
	ASSERT_TRUE(run.heard.waitFor("error"));
	run.onLoop([](PublishPipeline &) {});
	EXPECT_EQ(run.heard.count("error"), 1);
}

TEST(JanusPipelineTest, CandidatesBeforeAndAfterTheAnswerAreAllAdded)
{
	PipelineRun run;
	ASSERT_TRUE(run.join(roomOfTest()));
	ASSERT_TRUE(run.start());
	const std::string answer = run.publish();
	ASSERT_FALSE(answer.empty());
	// Before the answer: kept, not yet added; what is not a candidate is never kept.
	run.onLoop([](PublishPipeline &pipeline) {
		pipeline.addRemoteCandidate(0, strayCandidate(40001));
		pipeline.addRemoteCandidate(0, strayCandidate(40002));
		pipeline.addRemoteCandidate(PublishPipeline::kMediaLines, strayCandidate(40003));
		pipeline.addRemoteCandidate(0, "a=candidate:1 1 UDP 1 127.0.0.2 40004 typ host");
		pipeline.addRemoteCandidate(0, strayCandidate(40005) + "\r\na=end-of-candidates");
		pipeline.addRemoteCandidate(0, strayCandidate(40006) +
						   std::string(PublishPipeline::kMaxCandidateBytes, ' '));
	});
	EXPECT_EQ(run.stats().remoteCandidates, 0);
	int64_t inAnswer = 0;
	for (size_t at = answer.find("a=candidate:"); at != std::string::npos;
	     at = answer.find("a=candidate:", at + 1)) {
		++inAnswer;
	}
	run.onLoop([&](PublishPipeline &pipeline) { pipeline.setAnswer(answer); });
	// Janus trickles its own meanwhile, before and after the answer was taken.
	ASSERT_TRUE(run.heard.waitFor("connected"));
	run.onLoop([](PublishPipeline &pipeline) { pipeline.addRemoteCandidate(0, strayCandidate(40007)); });
	const auto fromJanus = [&run] {
		int count = 0;
		run.onLoop([&](PublishPipeline &) { count = run.janusCandidates; });
		return count;
	};
	EXPECT_GT(fromJanus() + inAnswer, 0);
	EXPECT_TRUE(run.waitForCandidates(2 + inAnswer + fromJanus() + 1));
	int64_t added = 0;
	int expected = 0;
	run.onLoop([&](PublishPipeline &pipeline) {
		added = pipeline.stats().remoteCandidates;
		expected = 2 + static_cast<int>(inAnswer) + run.janusCandidates + 1;
	});
	EXPECT_EQ(added, expected);
	EXPECT_EQ(run.heard.count("error"), 0);
}

} // namespace
} // namespace qxtest
