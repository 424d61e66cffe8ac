/*
 * Builds the dock's form and turns its widgets' signals into the dock's own. The constructor fills
 * the fields from the given settings and connects them; after that, fields reads the current texts
 * back and showStatus replaces the status line. Nothing is stored or started here, so the receiver
 * of the signals has to do both.
 */
#include "panel_dock.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

PanelDock::PanelDock(const PanelFields &fields, QWidget *parent) : QDockWidget(QStringLiteral("QX RTC"), parent)
{
	// OBS saves and restores the docks' places by their object names.
	setObjectName(QStringLiteral("qx-rtc-panel"));
	auto *content = new QWidget(this);
	server = new QLineEdit(QString::fromStdString(fields.server), content);
	streamKey = new QLineEdit(QString::fromStdString(fields.streamKey), content);
	// Masks the key on screen only; text() still returns what was typed.
	streamKey->setEchoMode(QLineEdit::Password);
	loginPin = new QLineEdit(QString::fromStdString(fields.loginPin), content);
	status = new QLabel(content);
	status->setWordWrap(true);
	status->setTextInteractionFlags(Qt::TextSelectableByMouse);

	auto *start = new QPushButton(QStringLiteral("Start"), content);
	auto *stop = new QPushButton(QStringLiteral("Stop"), content);
	auto *buttons = new QHBoxLayout();
	buttons->addWidget(start);
	buttons->addWidget(stop);

	auto *form = new QFormLayout(content);
	form->addRow(QStringLiteral("Server URL"), server);
	form->addRow(QStringLiteral("Stream key"), streamKey);
	form->addRow(QStringLiteral("Login pin"), loginPin);
	form->addRow(buttons);
	form->addRow(QStringLiteral("Status"), status);
	setWidget(content);

	connect(start, &QPushButton::clicked, this, &PanelDock::startClicked);
	connect(stop, &QPushButton::clicked, this, &PanelDock::stopClicked);
	for (QLineEdit *field : {server, streamKey, loginPin}) {
		// The start of a long address is the part that tells it apart.
		field->setCursorPosition(0);
		// textEdited comes only from the user's edits, not from a setText in code, so filling a
		// field by program would not report a change.
		connect(field, &QLineEdit::textEdited, this, &PanelDock::fieldsChanged);
		connect(field, &QLineEdit::editingFinished, this, &PanelDock::editingFinished);
	}
}

PanelFields PanelDock::fields() const
{
	// The order must match the members of PanelFields: all three are strings, so a swap would
	// compile.
	return {server->text().toStdString(), streamKey->text().toStdString(), loginPin->text().toStdString()};
}

void PanelDock::showStatus(const QString &text)
{
	status->setText(text);
}
