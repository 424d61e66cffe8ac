/*
 * Hands out counted references to two do-nothing streams in turn, so that successive calls return
 * different objects.
 */
#include "noop_stream.h"

#include <atomic>

namespace {

class NoopStream final : public qxrtc::ILocalStream {
public:
	void addRef() override { references.fetch_add(1, std::memory_order_relaxed); }
	void release() override { references.fetch_sub(1, std::memory_order_acq_rel); }
	void enableTracks(bool, bool) override {}
	void pushVideoFrame(const RtcVideoFrame *) override {}
	void setAudioFormat(bool, int32_t, int32_t) override {}
	void pushAudioFrame(const RtcAudioFrame *) override {}

private:
	std::atomic<int64_t> references{0};
};

} // namespace

qxrtc::CountedRef<qxrtc::ILocalStream> makeNoopStream()
{
	// Never deleted, so a reference still held during static destruction stays valid.
	static NoopStream *const streams = new NoopStream[2];
	static std::atomic<unsigned> next{0};
	// The counter's low bit picks the stream: counts 0, 1, 2 give streams 0, 1, 0, and unsigned
	// wrap-around keeps the alternation.
	return qxrtc::CountedRef<qxrtc::ILocalStream>(&streams[next.fetch_add(1, std::memory_order_relaxed) & 1]);
}
