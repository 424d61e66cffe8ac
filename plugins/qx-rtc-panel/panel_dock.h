#pragma once

#include <QDockWidget>

#include "panel_settings.h"

class QLabel;
class QLineEdit;

// The dock "QX RTC": server URL, stream key, login pin, Start, Stop and the status line. It
// only shows and asks; OutputController does the publishing. Qt thread only.
class PanelDock : public QDockWidget {
	Q_OBJECT

public:
	PanelDock(const PanelFields &fields, QWidget *parent);

	PanelFields fields() const;

public slots:
	void showStatus(const QString &text);

signals:
	void startClicked();
	void stopClicked();
	// A field was edited.
	void fieldsChanged();
	// Editing a field ended (the focus left it, or Return was pressed).
	void editingFinished();

private:
	QLineEdit *server;
	QLineEdit *streamKey;
	QLineEdit *loginPin;
	QLabel *status;
};
