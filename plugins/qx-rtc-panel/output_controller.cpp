/*
 * Turns starts and stops from the panel into calls on one libobs output, and the output's signals
 * into a state and a status text. A start gets the output and service from ensureOutput, fills
 * them in configure and raises the run number before it starts the output. Reports come back
 * through onPushStatus, which queues takeStatus with the run it saw, and setStatus is where state
 * and text change.
 */
#include "output_controller.h"

#include <string>

#include <QMetaObject>

#include "qx-rtc-output/output_type.h"
#include "qx-rtc-output/push_status.h"

namespace {

constexpr const char *kOutputName = "qx-rtc-panel";
constexpr const char *kServiceName = "qx-rtc-panel-service";
// OBS's custom service: its URL and key are what the output joins into the service address.
constexpr const char *kServiceType = "rtmp_custom";

// Gives `otherwise` both when libobs has no error text and when that text is empty.
QString lastError(obs_output_t *output, const char *otherwise)
{
	const char *error = obs_output_get_last_error(output);
	return QString::fromUtf8(error && *error ? error : otherwise);
}

} // namespace

OutputController::OutputController(QObject *parent) : QObject(parent) {}

OutputController::~OutputController()
{
	release();
}

void OutputController::onPushStatus(void *data, calldata_t *call)
{
	auto *self = static_cast<OutputController *>(data);
	const qx_push_status::Report report = qx_push_status::readPushStatus(call);
	// Read here, at the emission, and not in the queued call, which would see only the newest run.
	// The signal's thread reads it while the Qt thread raises it, hence the atomic.
	const uint64_t emittedIn = self->run.load();
	QString text;
	if (report.status == qx_push_status::kPublishing) {
		text = QStringLiteral("publishing in room ") + QString::fromStdString(report.conferenceId);
	} else if (report.status == qx_push_status::kFailed) {
		text = QStringLiteral("failed: ") + lastError(self->output, "no reason given");
	} else {
		return;
	}
	// The text is captured by value, as the call data need not outlive the handler. With `self` as
	// the context object, Qt discards the call if the controller is destroyed first.
	QMetaObject::invokeMethod(
	    self, [self, emittedIn, status = report.status, text] { self->takeStatus(emittedIn, status, text); },
	    Qt::QueuedConnection);
}

void OutputController::takeStatus(uint64_t emittedIn, int64_t status, const QString &text)
{
	// For example, a status emitted in run 3 and taken after a stop has raised the run to 4 is
	// dropped.
	if (emittedIn != run.load() || state == State::kStopped) {
		return;
	}
	setStatus(status == qx_push_status::kPublishing ? State::kPublishing : State::kFailed, text);
}

bool OutputController::ensureOutput()
{
	if (output) {
		return true;
	}
	service = obs_service_create_private(kServiceType, kServiceName, nullptr);
	output = obs_output_create(qx_rtc_output::kOutputId, kOutputName, nullptr, nullptr);
	// Both are kept or neither, so a set `output` also vouches for `service`, and the next start
	// tries again from nothing.
	if (!output || !service) {
		output = nullptr;
		service = nullptr;
		setStatus(State::kFailed, QStringLiteral("failed: no output of type %1 (is the qx-rtc-output module "
							 "installed?)")
					      .arg(qx_rtc_output::kOutputId));
		return false;
	}
	signal_handler_connect(obs_output_get_signal_handler(output), qx_push_status::kSignalName, onPushStatus, this);
	return true;
}

void OutputController::configure(const PanelFields &fields)
{
	OBSDataAutoRelease serviceSettings = obs_data_create();
	obs_data_set_string(serviceSettings, "server", fields.server.c_str());
	obs_data_set_string(serviceSettings, "key", fields.streamKey.c_str());
	obs_service_update(service, serviceSettings);

	OBSDataAutoRelease outputSettings = obs_data_create();
	obs_data_set_string(outputSettings, qx_rtc_output::kLoginPinSetting, fields.loginPin.c_str());
	obs_output_update(output, outputSettings);
	obs_output_set_service(output, service);
}

void OutputController::start(const PanelFields &fields)
{
	// ensureOutput comes last, so nothing is created for a start that is ignored.
	if (state == State::kStarting || state == State::kPublishing || !ensureOutput()) {
		return;
	}
	// A failed run leaves the output capturing; a new attempt begins from a stopped output.
	if (obs_output_active(output)) {
		obs_output_stop(output);
	}
	configure(fields);
	// Raised before the output starts, so a status emitted during the start already belongs to
	// this run.
	++run;
	setStatus(State::kStarting, QStringLiteral("starting"));
	if (!obs_output_start(output)) {
		setStatus(State::kFailed, QStringLiteral("failed: ") + lastError(output, "the output did not start"));
	}
}

void OutputController::stop()
{
	// The run changes only once the stop has returned: a status emitted during the stop still
	// carries the old run and is dropped; none comes after it.
	if (output && obs_output_active(output)) {
		obs_output_stop(output);
	}
	++run;
	setStatus(State::kStopped, QStringLiteral("stopped"));
}

void OutputController::release()
{
	// The destructor calls this again after an explicit release; the second call ends here.
	if (!output) {
		return;
	}
	// After the disconnect no handler runs any more (libobs holds the signal while calling them).
	signal_handler_disconnect(obs_output_get_signal_handler(output), qx_push_status::kSignalName, onPushStatus,
				  this);
	if (obs_output_active(output)) {
		obs_output_stop(output);
	}
	++run;
	output = nullptr;
	service = nullptr;
}

void OutputController::setStatus(State newState, const QString &text)
{
	state = newState;
	// The state is already stored; only a repeated text, such as a second "stopped", is neither
	// logged nor announced.
	if (text == statusText) {
		return;
	}
	statusText = text;
	blog(LOG_INFO, "[qx-rtc-panel] status: %s", text.toUtf8().constData());
	emit statusChanged(text);
}
