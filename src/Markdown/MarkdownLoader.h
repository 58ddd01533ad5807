#pragma once

#include "MarkdownFileForm.h"
#include "MarkdownRichTextCodec.h"
#include "MarkdownSourceMap.h"
#include "NormalFormStore.h"
#include "ReferenceDefinitionsIndex.h"
#include "RunIndex.h"
#include "StyledText.h"

#include "Foundation/TextRope.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTextDocument;

// Loads Markdown into a QTextDocument without blocking: the Markdown is parsed on a worker thread
// and the document is filled in time-budgeted slices from the event loop. A whole document, or
// the end of one that an outside change parsed again (a tail).
//
// Main thread only; the worker never touches the document.
class MarkdownLoader {
public:
    // What a load works out before the document is filled: safe to build on any thread.
    struct Loaded {
        QString markdown;
        MarkdownFileForm form;
        StyledText styled; // styled (presentation included)
        std::vector<MarkdownRun> chunks;
        QString normal; // shares markdown's buffer when equal to it
        NormalFormStore::Patches normalPatches; // normal as changes of markdown, when it is empty
        bool normalised = false;
        std::vector<MarkdownRun> segments;
        // Of a whole document only, made on the worker so that adopting them costs nothing.
        RunIndex chunkIndex;
        RunIndex segmentIndex;
        ReferenceDefinitionsIndex definitions;
        // Those of normal, when it is not markdown: the first edit makes it the Markdown.
        std::optional<ReferenceDefinitionsIndex> normalDefinitions;
        // The same made apart and found equal to definitions: kept until the load is let go of,
        // so that its memory goes back with the rest (see retire).
        std::optional<ReferenceDefinitionsIndex> spareDefinitions;
        // Of a long document loaded in stages: for each shorter start of it parsed alone, whether
        // styled begins as that start's does (so that the fill can go on from it).
        std::vector<char> beginsAsStart;
        // Where styled starts in the whole's: a stretch after the first holds only itself and the
        // last block before it.
        int offset = 0;
    };
    // Works out what loading markdown takes. form: that of the whole document; none when markdown
    // is the whole document. definitionsFrom, definitions: as MarkdownSourceMap::split takes them.
    static std::shared_ptr<Loaded> prepare(const QString &markdown, const MarkdownRichTextCodec &codec,
                                           const std::optional<MarkdownFileForm> &form,
                                           const QString &definitionsFrom = QString(),
                                           const MarkdownSourceMap::DefinitionMap *definitions = nullptr);
    // The same for a whole document, shown stretch by stretch as it is worked out: grown runs on
    // this thread with each stretch's styled text (presentation included), in order, from the
    // start of the last block before it, and where that is in the whole; the last has the
    // trailing attributes. stood: false when what grown was given may differ from the result.
    static std::shared_ptr<Loaded> prepareInStretches(const QString &markdown, const MarkdownRichTextCodec &codec,
                                                      const std::function<void(StyledText, int)> &grown,
                                                      bool &stood);

    // An outside change parsed again from a block to the end: the blocks from firstBlock on are
    // replaced, those before it kept with what the bridge held for them.
    struct Tail {
        TextRope markdown;    // the whole new text
        int regionStart = 0;  // where its parsed end starts
        int firstBlock = 0;   // the block it starts at
        size_t firstRun = 0;  // the run of map that starts there
        RunIndex map;         // the text map held before (the chunks while normalised)
        RunIndex chunks;      // and the rest of it
        NormalFormStore store;
        // The definition lines held before, and the end they were held for: the worker works
        // out the new ones, so that a key typed meanwhile does not scan the end twice.
        ReferenceDefinitionsIndex definitions;
        QString oldRegion;
    };

    // Runs once everything is in the document, before the load's own callback: loaded is what
    // it was filled from, tail the outside change that it ends, if it was one.
    using Finished = std::function<void(const std::shared_ptr<Loaded> &loaded, Tail *tail)>;

    // busy is set while the loader changes document.
    MarkdownLoader(QTextDocument *document, bool &busy, Finished finished);
    ~MarkdownLoader();
    MarkdownLoader(const MarkdownLoader &) = delete;
    MarkdownLoader &operator=(const MarkdownLoader &) = delete;

    // Replaces the content of the document by markdown: firstScreenReady runs once the first slice
    // is shown, loaded once everything is.
    void load(const QString &markdown, const MarkdownRichTextCodec &codec, quint64 codecGeneration,
              std::function<void()> firstScreenReady, std::function<void()> loaded);
    // Replaces the blocks from tail.firstBlock on by the end of tail.markdown, parsed in form with
    // the document's definitions; done runs once everything is in.
    void loadTail(Tail tail, const MarkdownRichTextCodec &codec, const MarkdownFileForm &form,
                  std::function<void()> done);
    // Lets go of the load under way, if any.
    void stop();

    bool isLoading() const { return m_async != nullptr; }
    // Whether a whole document loads, parsed with the codec of that generation.
    bool loadsWhole(quint64 codecGeneration) const;
    // Of the load under way: the tail it loads (none for a whole document) and its callbacks.
    const Tail *tail() const;
    std::function<void()> firstScreenReady() const;
    std::function<void()> done() const;
    // The load under way runs these callbacks instead of its own.
    void takeCallbacks(std::function<void()> firstScreenReady, std::function<void()> loaded);
    // The document was edited before the load ended. Once the whole parse is in, the fill is
    // finished here: true, the edit can be taken. Before that nothing here waits for the worker:
    // false, the fill starts again from the start of what it replaces, without the edit.
    bool finishForEdit();

private:
    static std::shared_ptr<Loaded> prepare(const QString &markdown, const MarkdownRichTextCodec &codec,
                                           const std::optional<MarkdownFileForm> &form,
                                           const QString &definitionsFrom,
                                           const MarkdownSourceMap::DefinitionMap *definitions,
                                           MarkdownSourceMap::Stretches *stretches, StyledText *styledSoFar);
    struct Parse;
    struct AsyncLoad;
    // Runs then from the event loop once parse has ended, unless async is let go of first or
    // watches something newer.
    static void whenReady(AsyncLoad &async, const Parse &parse, std::function<void()> then);
    void start(std::shared_ptr<AsyncLoad> async);
    void poll(const std::weak_ptr<AsyncLoad> &weak);
    void fillSlice();
    bool goOnFromStart(const std::shared_ptr<AsyncLoad> &async);
    bool insertSlice(AsyncLoad &async);
    void finishLoading();
    void holdLayout(bool held);
    // Lets go of a load, waiting for its parse and freeing its results on another thread.
    static void retire(std::shared_ptr<AsyncLoad> async);

    QTextDocument *m_document;
    bool &m_busy;
    Finished m_finished;
    std::shared_ptr<AsyncLoad> m_async;
};
