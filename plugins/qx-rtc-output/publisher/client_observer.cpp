#include "publisher/client_observer.h"

#include <mutex>

namespace client_observer {
namespace {

class DetachedObserver final : public qxrtc::IRtcClientObserver {
public:
	void onLoginSuccess() override {}
	void onLoginFailed() override {}
	void onCreateRoomSuccess(qxrtc::CountedRef<qxrtc::IRoom>) override {}
	void onRoomInvitation(qxrtc::CountedRef<qxrtc::IRoom>) override {}
	void onCreateRoomFailed(int32_t, const std::string &) override {}
};

struct Record {
	std::mutex mutex;
	qxrtc::RtcClientConfig config{};
};

// Never destroyed: a publisher may go after static destruction has begun, and the library's
// threads may deliver to the detached observer until the process ends.
Record &record()
{
	static Record *const instance = new Record;
	return *instance;
}

} // namespace

qxrtc::IRtcClientObserver &detachedObserver()
{
	static DetachedObserver *const instance = new DetachedObserver;
	return *instance;
}

int32_t initialize(qxrtc::IRtcClient &client, const qxrtc::RtcClientConfig &config)
{
	Record &current = record();
	std::lock_guard lock(current.mutex);
	current.config = config;
	return client.initialize(&config);
}

void withdraw(qxrtc::IRtcClient &client, const qxrtc::IRtcClientObserver *observer)
{
	Record &current = record();
	std::lock_guard lock(current.mutex);
	if (!observer || current.config.observer != observer) {
		return;
	}
	current.config.observer = &detachedObserver();
	client.initialize(&current.config);
}

} // namespace client_observer
