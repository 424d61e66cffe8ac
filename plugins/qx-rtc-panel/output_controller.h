#pragma once

#include <atomic>
#include <cstdint>

#include <QObject>
#include <QString>

#include <obs.hpp>

#include "panel_settings.h"

// The panel's one `qx_rtc_output`, with OBS's custom service attached, publishing OBS's
// program and its first audio track. It is made at the first start (the output module may
// load after the panel) and kept until `release`.
//
// Threads: everything here runs on the Qt thread, including the hotkeys' starts and stops,
// which are queued to it. The output's status signal comes on the output module's worker
// thread; its handler reads what it needs there (the last error is set before the signal) and
// queues the rest. A status queued before a start or a stop that followed it is dropped: each
// start and stop begins a new run, and a status is taken only for the run it was emitted in.
class OutputController : public QObject {
	Q_OBJECT

public:
	explicit OutputController(QObject *parent = nullptr);
	~OutputController() override;

	QString status() const { return statusText; }

	// Publishes with these fields; nothing happens while a start is under way or publishing.
	void start(const PanelFields &fields);
	void stop();
	// Stops and releases the output (the module leaves the room before the release returns);
	// after it no status is heard.
	void release();

signals:
	void statusChanged(const QString &text);

private:
	enum class State { kStopped, kStarting, kPublishing, kFailed };

	static void onPushStatus(void *data, calldata_t *call);

	bool ensureOutput();
	void configure(const PanelFields &fields);
	void setStatus(State newState, const QString &text);
	void takeStatus(uint64_t run, int64_t status, const QString &text);

	OBSOutputAutoRelease output;
	OBSServiceAutoRelease service;
	State state = State::kStopped;
	QString statusText = QStringLiteral("stopped");
	std::atomic<uint64_t> run{0};
};
