#pragma once

#include <functional>

// Whose turn it is to talk to the process-wide client.
//
// The client answers `login` and `createRoom` through one observer, the one named by the last
// `initialize`, and its answers say nothing of whose request they answer. So publishers that
// share the client take turns: a turn runs from a publisher's `initialize` until its room
// creation was answered and its local stream made (or its login failed); a room's own
// notifications go to the room's observer and need no turn. Turns are granted in the order
// asked for.
//
// What a publisher does with its turn (qx_rtc_publisher.h):
// - A login or room creation that times out is failed at once, but the turn stays with that
//   publisher until the late answer comes (it takes the answer and drops it) or one more step
//   timeout has passed. Answers that name no request can only be matched by who is listening
//   when they come: handing the client on earlier would give the late answer to the next
//   publisher (a refusal failing its login, a room that is another output's). After that
//   bound the answer is taken as lost and the turn moves on.
// - The local stream is made before the turn ends: a library binds a new stream to the
//   client's last room, which from the next turn on is another publisher's.
// - A publisher waits for its turn at most the step timeout; then its start fails without
//   having talked to the client, saying that it waited for the shared client.
//
// Any thread. `granted` runs under the turn's lock, on the thread that ended the turn before:
// it must only hand the news on (post to a worker), never call back in here or wait.
namespace client_turn {

// Gives `owner` the turn. True when it is granted at once (`granted` is then dropped);
// otherwise `owner` waits in line and `granted` is called when its turn comes. Asking again
// while holding or waiting changes nothing and gives whether `owner` holds the turn.
bool request(const void *owner, std::function<void()> granted);

// Whether `owner` holds the turn now.
bool holds(const void *owner);

// Ends `owner`'s turn, or takes it out of the line; the next in line is granted. Nothing
// happens when `owner` neither holds nor waits. When this returns, `owner`'s `granted` is
// not running and will not be called.
void release(const void *owner);

} // namespace client_turn
