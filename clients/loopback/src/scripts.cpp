#include "scripts.h"

namespace qxrtc_loopback::detail {

void Scripts::set(Step step, Script script)
{
	StepState &state = of(step);
	state.remaining = script.times;
	state.script = std::move(script);
	state.fallback = Script{};
}

void Scripts::setAll(const std::array<Script, kStepCount> &scripts)
{
	for (size_t i = 0; i < steps.size(); ++i) {
		steps[i].script = scripts[i];
		steps[i].remaining = scripts[i].times;
		// The settings' delay holds for every answer, also once a counted script has run out.
		steps[i].fallback = Script{};
		steps[i].fallback.delay = scripts[i].delay;
	}
}

void Scripts::clear()
{
	for (StepState &state : steps) {
		state = StepState{};
	}
}

Script Scripts::take(Step step)
{
	StepState &state = of(step);
	Script script = state.script;
	if (state.remaining > 0 && --state.remaining == 0) {
		state.script = state.fallback;
	}
	return script;
}

std::optional<Pending> Scripts::answer(Step step, const Script &script, LoopbackRoom *room)
{
	Pending pending;
	pending.room = room;
	pending.code = script.code;
	pending.message = script.message;
	const bool ok = script.outcome == Outcome::kSucceed || script.outcome == Outcome::kSucceedWithoutRoom;
	switch (script.outcome) {
	case Outcome::kHold:
		of(step).held.push_back(room);
		heldChanged.notify_all();
		return std::nullopt;
	case Outcome::kNeverAnswer:
		return std::nullopt;
	default:
		break;
	}
	switch (step) {
	case Step::kLogin:
		pending.kind = ok ? Notification::kLoginSuccess : Notification::kLoginFailed;
		break;
	case Step::kCreateRoom:
		pending.kind = ok ? Notification::kCreateRoomSuccess : Notification::kCreateRoomFailed;
		pending.withoutRoom = script.outcome == Outcome::kSucceedWithoutRoom;
		break;
	case Step::kJoin:
		pending.kind = ok ? Notification::kJoinRoomSuccess : Notification::kJoinRoomFailed;
		break;
	case Step::kLeave:
		if (!ok) {
			return std::nullopt; // leave has no failure notification
		}
		pending.kind = Notification::kLeaveRoomSuccess;
		break;
	case Step::kInitialize:
	case Step::kCreateLocalStream:
		return std::nullopt; // answered at once, by the call itself
	}
	return pending;
}

std::optional<LoopbackRoom *> Scripts::takeHeld(Step step)
{
	std::deque<LoopbackRoom *> &held = of(step).held;
	if (held.empty()) {
		return std::nullopt;
	}
	LoopbackRoom *room = held.front();
	held.pop_front();
	return room;
}

int Scripts::heldCount(Step step) const
{
	return static_cast<int>(of(step).held.size());
}

bool Scripts::waitUntilHeld(Lock &lock, Step step, std::chrono::milliseconds bound)
{
	return heldChanged.wait_for(lock, bound, [&] { return !of(step).held.empty(); });
}

} // namespace qxrtc_loopback::detail
