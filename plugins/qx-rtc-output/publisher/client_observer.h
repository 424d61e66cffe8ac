#pragma once

#include <cstdint>

#include "qxrtc/rtc_client.h"

// Which observer the process-wide client names, kept so that a publisher can take itself out
// of the client before it is destroyed.
//
// The client's interface has no call that only withdraws an observer: `initialize` is the one
// call that names it, and when it returns no notification to the observer named before is in
// progress or will start. So a publisher that is still the named observer when it goes
// initialises the client once more, with the configuration it gave last, naming an immortal
// observer that does nothing but release the counted references it receives.
//
// Both operations may be called from any thread; they are serialised by a lock of their own,
// held across the client's `initialize` (which answers at once).
namespace client_observer {

// Calls `client.initialize(&config)` and records `config` (observer included) as the one the
// client now holds, whatever the result: a refusing client may already have switched.
int32_t initialize(qxrtc::IRtcClient &client, const qxrtc::RtcClientConfig &config);

// When `observer` is the one recorded, initialises `client` again with the recorded
// configuration naming the do-nothing observer. Otherwise nothing happens.
void withdraw(qxrtc::IRtcClient &client, const qxrtc::IRtcClientObserver *observer);

// The do-nothing observer that `withdraw` names; lives until the process ends.
qxrtc::IRtcClientObserver &detachedObserver();

} // namespace client_observer
