#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client_support.h"

namespace qxtest {

// One test's use of the process-wide client: its own observers and log file, the client
// pointed at the sandbox's Janus, and the steps of a publisher.
class JanusClientTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		client = qxrtc::createQxrtcClient();
		ASSERT_NE(client, nullptr);
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		// In the build tree, CTest's working folder: builds tested side by side never share a log.
		logPath = (std::filesystem::current_path() /
			   ("qx-janus-" + plain(info->test_suite_name()) + "-" + plain(info->name()) + ".log"))
			      .string();
		std::filesystem::remove(logPath);
		config = clientConfig(&clientObserver, logPath);
		ASSERT_EQ(client->initialize(&config), 0);
	}

	void TearDown() override
	{
		qxrtc::RtcClientConfig withdrawn = config;
		withdrawn.observer = nullptr;
		client->initialize(&withdrawn);
	}

	// A test's name with only letters, digits and '-', for file and room names.
	static std::string plain(std::string name)
	{
		for (char &c : name) {
			if (!std::isalnum(static_cast<unsigned char>(c))) {
				c = '-';
			}
		}
		return name;
	}

	// A room name of this test's own, so that tests never meet in Janus.
	std::string roomName(const std::string &suffix = {}) const
	{
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		return "qx-" + plain(info->name()) + suffix;
	}

	bool login()
	{
		client->login("user-" + roomName(), "secret-token-1234");
		return clientObserver.heard.waitFor("login-success", ++logins);
	}

	qxrtc::CountedRef<qxrtc::IRoom> createRoom(const std::string &name)
	{
		const qxrtc::RoomConfig room{
		    .roomName = name,
		    .roomLabel = "qx-rtc-output-publish",
		    .roomFlag = false,
		    .roomKind = 1,
		    .serviceAddress = "qxrtc://127.0.0.1:2000/live-id?stream-key-secret",
		    .closingFlags = {false, true},
		};
		client->createRoom(&room);
		if (!clientObserver.heard.waitFor("create-room-success", ++roomsCreated)) {
			return nullptr;
		}
		return clientObserver.takeRoom();
	}

	std::string logText() const
	{
		std::ifstream file(logPath);
		std::stringstream text;
		text << file.rdbuf();
		return text.str();
	}

	qxrtc::IRtcClient *client = nullptr;
	ClientObserver clientObserver;
	qxrtc::RtcClientConfig config{};
	std::string logPath;
	int logins = 0;
	int roomsCreated = 0;
};

} // namespace qxtest
