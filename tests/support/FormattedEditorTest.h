#pragma once

// The fixture the formatted-editor suites share: a private home, one new file per test, the
// file's model loaded, and a real WYSIWYGEditor shown in a window over it.

#include "Documents/OpenDocument.h"
#include "Editing/WYSIWYGEditor.h"
#include "support/TestHome.h"

#include <QApplication>
#include <QFile>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

class FormattedEditorTest : public QObject {
protected:
    // From initTestCase().
    void setUpOnce()
    {
        isolateHome(m_home.path());
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
    // From init(): every test writes a file of its own.
    void useNewFile() { m_path = m_dir.filePath(QStringLiteral("doc%1.md").arg(++m_counter)); }
    // From cleanup().
    void closeEditor()
    {
        delete m_window;
        m_window = nullptr;
        m_editor = nullptr;
        OpenDocument::close(QUrl::fromLocalFile(m_path));
    }

    // Writes bytes to the test's file and loads its model; nullptr when that fails.
    OpenDocument *openDocument(const QByteArray &bytes)
    {
        QFile file(m_path);
        if (!file.open(QIODevice::WriteOnly))
            return nullptr;
        file.write(bytes);
        file.close();
        OpenDocument *document = OpenDocument::open(QUrl::fromLocalFile(m_path));
        document->load();
        if (!QTest::qWaitFor([&] { return document->isLoaded(); }))
            return nullptr;
        return document;
    }

    WYSIWYGEditor *showEditor(OpenDocument *document, int width = 800)
    {
        m_window = new QWidget;
        auto *layout = new QVBoxLayout(m_window);
        layout->setContentsMargins(0, 0, 0, 0);
        m_editor = new WYSIWYGEditor(m_window);
        layout->addWidget(m_editor);
        m_editor->setDocumentModel(document);
        m_window->resize(width, 600);
        m_window->show();
        QApplication::setActiveWindow(m_window);
        m_editor->setFocus();
        if (!QTest::qWaitForWindowExposed(m_window))
            return nullptr;
        return m_editor;
    }

    QByteArray fileBytes() const
    {
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_home;
    QTemporaryDir m_dir;
    QString m_path;
    QWidget *m_window = nullptr;
    WYSIWYGEditor *m_editor = nullptr;
    int m_counter = 0;
};
