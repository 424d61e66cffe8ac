#pragma once

#include <string>

#include "qxrtc_common/counted.h"
#include "qxrtc/room.h"

namespace qxrtc_janus {

// Counted objects are accounted for as the loopback accounts for its own (common/counted.h)
// and, like its, never freed: a release too many finds a count to check, not freed memory.
// What they own is let go at their last release. `keep` records one for the process.
void keepCounted(const void *object);

template <class T> T *keep(T *object)
{
	keepCounted(object);
	return object;
}

class JanusRemoteStream final : public qxrtc_common::Counted<qxrtc::IRemoteStream> {
public:
	explicit JanusRemoteStream(std::string id)
	    : Counted(qxrtc_common::ObjectKind::kRemoteStream), ownId(std::move(id))
	{
	}
	const std::string &streamId() const override { return ownId; }

private:
	const std::string ownId;
};

class JanusParticipant final : public qxrtc_common::Counted<qxrtc::IParticipant> {
public:
	explicit JanusParticipant(std::string id)
	    : Counted(qxrtc_common::ObjectKind::kParticipant), ownId(std::move(id))
	{
	}
	const std::string &userId() const override { return ownId; }

private:
	const std::string ownId;
};

} // namespace qxrtc_janus
