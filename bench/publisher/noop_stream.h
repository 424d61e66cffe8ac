#pragma once

#include "qxrtc/local_stream.h"

// A local stream that does nothing, in a translation unit of its own so that no call into it
// can be inlined or devirtualised. Its count is kept but it is never destroyed.
qxrtc::CountedRef<qxrtc::ILocalStream> makeNoopStream();
