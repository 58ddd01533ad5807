#include "BuiltinEngine.h"

#include "PromptBuilder.h"
#include "Proofreader.h"
#include "Shutdown.h"
#include "TextTools.h"

#include <QStringList>

#include <chrono>

namespace {

const char *const stoppingMessage = "The server is stopping.";

QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

std::string toUtf8(const QString &text)
{
    return text.toStdString();
}

QString plural(int n, const char *one, const char *many)
{
    return QString::number(n) + QLatin1Char(' ') + QString::fromUtf8(n == 1 ? one : many);
}

QString joinedList(const QStringList &parts)
{
    if (parts.size() <= 1)
        return parts.join(QString());
    return parts.mid(0, parts.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + parts.last();
}

QString editAnswer(const QList<Proofreader::Edit> &edits, int omitted)
{
    int misspellings = 0, repeats = 0, spaces = 0;
    for (const Proofreader::Edit &e : edits) {
        for (Proofreader::FaultKind k : e.kinds) {
            misspellings += k == Proofreader::FaultKind::Misspelling;
            repeats += k == Proofreader::FaultKind::RepeatedWord;
            spaces += k == Proofreader::FaultKind::DoubledSpace;
        }
    }
    QStringList found;
    if (misspellings)
        found.append(plural(misspellings, "misspelling", "misspellings"));
    if (repeats)
        found.append(plural(repeats, "repeated word", "repeated words"));
    if (spaces)
        found.append(plural(spaces, "doubled space", "doubled spaces"));

    QString text = QStringLiteral(
                       "I'm the built-in offline assistant, so I check mechanical details only: common misspellings, "
                       "repeated words and doubled spaces. I found %1 in the document. Each change below is a "
                       "proposal that you can accept or reject.")
                       .arg(joinedList(found));
    for (const Proofreader::Edit &e : edits)
        text += QStringLiteral("\n\n") + Proofreader::formatEdit(e);
    if (omitted > 0) {
        text += QStringLiteral("\n\n%1 could not be proposed this time; accept or reject these and ask again.")
                    .arg(plural(omitted, "more fault", "more faults"));
    }
    return text;
}

QString summaryAnswer(const ChatRequest &request, const QString &document)
{
    struct Source
    {
        QString name; // empty for the document
        QString text;
    };
    QList<Source> sources;
    if (!document.trimmed().isEmpty())
        sources.append({QString(), document});
    for (const auto *items : {&request.contextItems, &request.workspaceContextItems}) {
        for (const RequestContextItem &item : *items) {
            const QString content = fromUtf8(item.content.empty() && item.digest ? *item.digest : item.content);
            if (!content.trimmed().isEmpty())
                sources.append({fromUtf8(item.name), content});
        }
    }

    QString text = QStringLiteral(
        "I'm the built-in offline assistant: I work without a language model, so I can point to passages of your "
        "text but cannot write new text.");
    if (!document.trimmed().isEmpty())
        text += QStringLiteral(" I found no misspellings, repeated words or doubled spaces in the document.");

    QStringList sentences;
    QList<int> origin;
    for (int s = 0; s < sources.size(); ++s) {
        for (const TextTools::Block &b : TextTools::markdownBlocks(sources[s].text)) {
            if (b.heading)
                continue;
            for (const QString &sentence : TextTools::sentences(b.text)) {
                sentences.append(sentence);
                origin.append(s);
            }
        }
    }

    if (sentences.isEmpty()) {
        text += document.trimmed().isEmpty()
                    ? QStringLiteral("\n\nThere is no document or context to work with yet: open a document and ask again.")
                    : QStringLiteral("\n\nThe document has no sentences that I could quote.");
    } else {
        const QList<TextTools::RankedSentence> ranked =
            TextTools::rankSentences(sentences, TextTools::queryTerms(fromUtf8(request.prompt)));
        const bool relevant = ranked.first().queryMatches > 0;
        const bool hasDocument = sources.first().name.isEmpty();
        QList<int> chosen;
        for (const TextTools::RankedSentence &r : ranked) {
            if (chosen.size() == 4 || r.score < 0 || (relevant && r.queryMatches == 0))
                break;
            // Without a match, summarise the document itself when there is one.
            if (!relevant && hasDocument && origin[r.index] != 0)
                continue;
            chosen.append(r.index);
        }
        std::sort(chosen.begin(), chosen.end());
        if (relevant)
            text += QStringLiteral("\n\nThese passages match your request best:\n");
        else if (hasDocument)
            text += QStringLiteral("\n\nHere is an extractive summary of the document:\n");
        else
            text += QStringLiteral("\n\nHere is an extractive summary of the context:\n");
        for (int i : chosen) {
            text += QStringLiteral("\n- ") + sentences[i];
            if (!sources[origin[i]].name.isEmpty())
                text += QStringLiteral(" *(") + sources[origin[i]].name + QStringLiteral(")*");
        }
    }
    text += QStringLiteral(
        "\n\nFor full answers, run a local model server that offers the OpenAI chat API and start Inkwright with "
        "INKWRIGHT_UPSTREAM_URL set to its address.");
    return text;
}

QString oneShotAnswer(const ChatRequest &request)
{
    const QString prompt = fromUtf8(request.prompt);
    // The editor sends an instruction, a blank line and the selected text.
    qsizetype split = prompt.indexOf(QLatin1String("\n\n"));
    QString instruction, selection;
    if (split >= 0) {
        instruction = prompt.left(split);
        selection = prompt.mid(split + 2);
    } else if ((split = prompt.indexOf(QLatin1Char(':'))) >= 0) {
        instruction = prompt.left(split);
        selection = prompt.mid(split + 1).trimmed();
    } else {
        instruction = prompt;
    }
    const QString lower = instruction.toLower();
    const bool rephrase = lower.contains(QLatin1String("rephrase")) || lower.contains(QLatin1String("reword"))
                          || lower.contains(QLatin1String("rewrite")) || lower.contains(QLatin1String("paraphrase"));
    if (rephrase)
        return Proofreader::applyFixes(selection, Proofreader::findFixes(selection));

    QStringList all;
    for (const TextTools::Block &b : TextTools::markdownBlocks(selection)) {
        if (!b.heading)
            all += TextTools::sentences(b.text);
    }
    if (all.isEmpty())
        return selection.trimmed().isEmpty() ? QStringLiteral("There is no text to summarize.") : selection.simplified();
    const int count = all.size() <= 2 ? int(all.size()) : all.size() >= 8 ? 3 : 2;
    return TextTools::summarySentences(selection, count).join(QLatin1Char(' '));
}

} // namespace

BuiltinEngine::BuiltinEngine(std::int64_t contextWindowTokens, int tokenDelayMs, std::string wordnetDirectory)
    : m_contextWindowTokens(contextWindowTokens)
    , m_tokenDelayMs(tokenDelayMs)
    , m_wordnetDirectory(wordnetDirectory)
    , m_wordnet(std::move(wordnetDirectory))
{
}

std::vector<std::string> BuiltinEngine::describe() const
{
    return {"engine: built-in offline assistant (no model; set INKWRIGHT_UPSTREAM_URL to use a local model server)",
            "token delay: " + std::to_string(m_tokenDelayMs) + " ms",
            std::string("concepts: WordNet in ") + m_wordnetDirectory
                + (m_wordnet.hasFiles() ? "" : " (not found: concept expansion answers not_found)")};
}

ContextStats BuiltinEngine::contextStats(const ChatRequest &request) const
{
    return PromptBuilder::build(request, m_contextWindowTokens, false).stats;
}

std::string BuiltinEngine::composeAnswer(const ChatRequest &request)
{
    if (request.isOneShot())
        return toUtf8(oneShotAnswer(request));
    const QString document = request.fileContent ? fromUtf8(*request.fileContent) : QString();
    const QList<Proofreader::Fix> fixes = Proofreader::findFixes(document);
    if (!fixes.isEmpty()) {
        int omitted = 0;
        const QList<Proofreader::Edit> edits = Proofreader::edits(document, fixes, maxEdits, &omitted);
        if (!edits.isEmpty())
            return toUtf8(editAnswer(edits, omitted));
    }
    return toUtf8(summaryAnswer(request, document));
}

bool BuiltinEngine::answer(const ChatRequest &request, AnswerSink &sink)
{
    const std::string text = composeAnswer(request);
    const auto delay = std::chrono::milliseconds(m_tokenDelayMs);
    // One token is a word with the white space before it, the way model tokens usually arrive.
    std::size_t pos = 0;
    std::size_t count = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && isSpace(text[end]))
            ++end;
        while (end < text.size() && !isSpace(text[end]))
            ++end;
        if (!sink.token(std::string_view(text).substr(pos, end - pos)))
            return false;
        pos = end;
        ++count;
        if (m_tokenDelayMs > 0) {
            if (!sink.flush())
                return false;
            if (!Shutdown::sleepFor(delay)) {
                sink.error(stoppingMessage);
                return false;
            }
        } else if (count % 256 == 0 && Shutdown::requested()) {
            sink.error(stoppingMessage);
            return false;
        }
    }
    return true;
}

std::vector<std::string> BuiltinEngine::suggestContext(const std::string &content)
{
    std::vector<std::string> result;
    for (const QString &phrase : TextTools::keyPhrases(fromUtf8(content), maxSuggestions))
        result.push_back(toUtf8(phrase));
    return result;
}

ConceptExpansion BuiltinEngine::expandConcept(const std::string &term)
{
    return m_wordnet.expand(term);
}

std::string BuiltinEngine::digestFile(const std::string &filename, const std::string &content)
{
    return toUtf8(TextTools::digest(fromUtf8(filename), fromUtf8(content), digestLength));
}
