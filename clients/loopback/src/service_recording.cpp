// The Service's side of recording: which rooms record, and when their files are made final.

#include <cstdio>
#include <filesystem>

#include "qxrtc_common/room_summary.h"
#include "service.h"

namespace qxrtc_loopback::detail {

bool Service::startRecording(const std::string &directory)
{
	std::error_code error;
	// The outcome of this call is not looked at: the directory check below decides, so a directory
	// that already exists is accepted and a plain file at that path is refused.
	std::filesystem::create_directories(directory, error);
	if (!std::filesystem::is_directory(directory, error)) {
		std::fprintf(stderr, "qxrtc loopback: cannot record into %s\n", directory.c_str());
		return false;
	}
	Lock lock(mutex);
	recordDirectory = directory;
	for (LoopbackRoom *room : rooms) {
		if (room->awaitsRecording()) {
			room->setRecording(recorder->open(directory, room->id()));
		}
	}
	return true;
}

void Service::stopRecording()
{
	{
		// The inner scope releases the mutex before recordings() locks it again; std::mutex is not
		// recursive, so holding it across that call would deadlock.
		Lock lock(mutex);
		recordDirectory.reset();
	}
	finishRecordings(recordings(true), true);
}

bool Service::flushRecording()
{
	bool recording = false;
	{
		Lock lock(mutex);
		// Read before the flush, so the result tells whether a record directory was set, not
		// whether the flush succeeded.
		recording = recordDirectory.has_value();
	}
	finishRecordings(recordings(false), false);
	return recording;
}

std::vector<std::shared_ptr<RoomRecording>> Service::recordings(bool take)
{
	Lock lock(mutex);
	std::vector<std::shared_ptr<RoomRecording>> result;
	for (LoopbackRoom *room : rooms) {
		// Rooms without a recording give null and are skipped; the shared pointers keep the others
		// alive after the mutex is released.
		if (std::shared_ptr<RoomRecording> recording = take ? room->takeRecording() : room->recording()) {
			result.push_back(std::move(recording));
		}
	}
	return result;
}

void Service::finishRecordings(const std::vector<std::shared_ptr<RoomRecording>> &finished, bool close)
{
	const auto summarize = [this](const std::string &roomId) {
		return qxrtc_common::roomSummary(roomId, mediaStats(&roomId));
	};
	if (close) {
		recorder->close(finished, summarize);
	} else {
		recorder->flush(finished, summarize);
	}
}

} // namespace qxrtc_loopback::detail
