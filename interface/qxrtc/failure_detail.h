#pragma once

// An optional entry point through which a client library tells why a step failed, where its
// notifications (`onLoginFailed`, `onJoinRoomFailed`) carry no reason. A library may export
// it; one that does not (the vendor's) leaves the caller with its own generic reason. The
// caller looks it up at run time (a weak reference or dlsym), never links against it. The
// publisher asks after those two notifications only, and puts the code and the text, cleaned
// and cut, into its failure's reason.

#include <cstdint>

extern "C" {

// The longest text a library writes, with its terminating zero.
#define QXRTC_FAILURE_TEXT_BYTES 512

struct QxrtcFailureDetail {
	uint32_t structSize; // set by the caller to sizeof(struct QxrtcFailureDetail)
	// The server's code where it gave one (e.g. a Janus VideoRoom error code), else 0.
	int32_t code;
	// What failed and why, zero-terminated, possibly cut short. The library means it to be
	// printable; the caller still cleans it, since it may carry the server's words.
	char text[QXRTC_FAILURE_TEXT_BYTES];
};

// Fills `detail` with the last failure of `object`: an `qxrtc::IRoom *` after its
// `onJoinRoomFailed`, or the `qxrtc::IRtcClient *` after `onLoginFailed`. Returns 0 when it
// filled it, -1 when it knows no failure of that object (or the struct is too small). Any
// thread; it never waits for the library's own work.
int qxrtc_failure_detail(const void *object, struct QxrtcFailureDetail *detail);

} // extern "C"
