#pragma once

#include "Services/ConceptCard.h"
#include "Services/ContextItem.h"

#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class AddContextPopover;
class ContextCardSheet;
class FlowLayout;
class LocalAIService;
class QLabel;

class QScrollArea;
class QToolButton;
class QVBoxLayout;

// The upper pane of the assistant column: the context cards of the active document's session,
// the suggestion chips and the button that adds context. The cards live in the service; the
// panel keeps only what its popover, sheet and alert show.
class SessionContextView : public QWidget {
    Q_OBJECT
public:
    // Asks the user for files and hands them to done (never blocks a test).
    using FileChooser = std::function<void(QWidget *parent, std::function<void(const QList<QUrl> &)> done)>;

    explicit SessionContextView(LocalAIService *service, QWidget *parent = nullptr);
    void setFileChooser(FileChooser chooser) { m_fileChooser = std::move(chooser); }

    // The one way a new card enters the session: appended and saved, or held back for the
    // duplicate alert.
    void addContextItem(const ContextItem &item);
    void confirmDuplicateAdd();
    void cancelDuplicateAdd();

    // The popover.
    void showAddContextPopover();
    void expandConcept();
    void expandSuggestion(const QString &chip);
    void chooseConceptOption(const ConceptCard &card);
    void attachReferenceFiles();
    // Reads the files off the main thread and attaches each readable one as a digested card.
    void attachFiles(const QList<QUrl> &urls, bool dropped);

    // The card sheet.
    void editItem(qsizetype index);
    void addCustomContext();
    void saveCard();
    void removeEditedItem();

    // What the panel shows, for tests.
    QString conceptInput() const;
    bool isExpandingConcept() const { return m_expandingCount > 0; }
    QList<ConceptCard> ambiguousOptions() const { return m_ambiguousOptions; }
    std::optional<ContextItem> pendingContextItem() const { return m_pending; }
    QStringList visibleSuggestions() const;
    AddContextPopover *popover() const { return m_popover; }
    ContextCardSheet *sheet() const { return m_sheet; }
    QMessageBox *duplicateAlert() const { return m_duplicateAlert; }
    QToolButton *plusButton() const { return m_plus; }
    QList<QWidget *> cardWidgets() const { return m_cards; }
    QList<QWidget *> chipWidgets() const { return m_chips; }
    QString noticeText() const;

signals:
    // A file was refused or could not be attached; for tests.
    void fileRefused(const QUrl &url, const QString &reason);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildHeader();
    void buildEmptyState();
    void buildCardList();
    void buildSuggestionsRow();
    void layOut(QWidget *header);
    void connectSignals();
    void rebuildCards();
    void rebuildSuggestions();
    void applyColours();
    void appendAndSave(const ContextItem &item);
    void saveActiveSession();
    void showDuplicateAlert();
    void applyExpansion(const QString &conceptName, const std::optional<ConceptExpansionResponse> &response);
    void resetConceptPopover();
    void showNotice(const QString &text);
    void handleNotification(const QString &name, const QVariantMap &info);

    LocalAIService *m_service;
    FileChooser m_fileChooser;

    QToolButton *m_plus;
    QLabel *m_notice;
    QWidget *m_emptyState;
    QScrollArea *m_cardScroll;
    QVBoxLayout *m_cardLayout;
    QList<QWidget *> m_cards;
    QWidget *m_suggestionsRow;
    FlowLayout *m_chipLayout;
    QList<QWidget *> m_chips;

    AddContextPopover *m_popover;
    int m_expandingCount = 0;
    QList<ConceptCard> m_ambiguousOptions;

    ContextCardSheet *m_sheet;
    // The card the sheet edits, by its place and its document, so that a switch of documents
    // or an equal name elsewhere never lets Save or Remove touch another card.
    struct Editing {
        ContextItem item;
        std::optional<qsizetype> index; // none for a new card
        std::optional<QUrl> document;
    };
    std::optional<Editing> m_editing;

    QPointer<QMessageBox> m_duplicateAlert;
    std::optional<ContextItem> m_pending;
};
