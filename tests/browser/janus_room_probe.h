#pragma once

#include <chrono>
#include <string>

namespace qxbrowser {

// Waits until the Janus at `url` (its WebSocket API) lists a participant of `room` that
// publishes: the moment a viewer opening the room's page can be shown a picture. False when
// `bound` passed first.
bool waitForPublisher(const std::string &url, const std::string &room, std::chrono::seconds bound);

} // namespace qxbrowser
