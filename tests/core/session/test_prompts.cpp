/*
 * Compares the two messages sent for a model's turn, system and user, with texts spelled out in
 * full. The constants and turn_instruction() hold the fixed wording, and the rows join them with
 * the parts that vary: topic, model names, mode, roles and transcript. Each row carries a whole
 * Session made by session(), sometimes with settings added by with_participants(). A second test
 * ties the list of modes to its order and texts. Since the wording is repeated here on purpose of
 * comparison, a change to a prompt has to be made in both places.
 */
#include "core/session/conversation.h"

#include <QtTest>

// Lets a test row carry a complete Session. The macro has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Session)

namespace {

const QString INTRO =
    QStringLiteral("You are participating in Tavrin, a conversation among multiple AI models.");
// Serves two purposes: the text of the "Discussion" mode, and the text expected when a mode's name
// is not recognized.
const QString DISCUSSION = QStringLiteral(
    "Participate naturally in a thoughtful multi-model discussion. Respond to prior ideas, add new "
    "reasoning, challenge weak assumptions when useful, and avoid merely summarizing previous "
    "messages.");
const QString DEBATE =
    QStringLiteral("Participate in a rigorous debate. Identify assumptions, disagreements, "
                   "tradeoffs, counterarguments, and evidence gaps. Be constructive rather than "
                   "combative.");
const QString CLOSING = QStringLiteral("Answer and discuss the original topic directly. Read the transcript "
                                       "for context, respond to what the other "
                                       "participants actually said, and contribute one substantive turn. Do "
                                       "not pretend to be another model and do "
                                       "not generate future turns for other participants.");

// The name is joined in as it is, without trimming or quoting; the row with odd values below
// relies on that.
QString turn_instruction(const QString &model)
{
    return QStringLiteral("It is now your turn as ") + model +
           QStringLiteral(
               ". Respond with your own answer or contribution only. Do not write a speaker label for "
               "yourself. Do not simulate another participant's response. If the original question is "
               "simple and already has a clear answer, state whether you agree and give the correct "
               "answer concisely rather than inventing a new tangent.");
}

// Fields not passed keep their defaults, so these sessions have no participant settings until
// with_participants() adds them.
Session session(const QString &topic, const QStringList &models, const QString &mode,
                const QList<Message> &messages)
{
    Session s;
    s.topic = topic;
    s.selected_models = models;
    s.conversation_mode = mode;
    s.messages = messages;
    return s;
}

// Takes the session by value and returns the changed copy, so one base session can serve several
// rows.
Session with_participants(Session s, const Participants &participants)
{
    s.participants = participants;
    return s;
}

} // namespace

class TestPrompts : public QObject
{
    Q_OBJECT

private slots:
    void build_messages_data();
    void build_messages();
    void mode_instruction_data();
    void mode_instruction();
};

void TestPrompts::build_messages_data()
{
    QTest::addColumn<Session>("session");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("user");

    // The topic shows up twice: in the system text under its heading, and in the transcript as the
    // first user message. The model whose turn it is stands second in the list, which shows that
    // the list keeps its stored order.
    QTest::newRow("fresh conversation: the topic is the first user message")
        << session("What is 2+2?", {"llama3.2:latest", "qwen3:8b"}, "Debate",
                   {Message("user", "What is 2+2?")})
        << "qwen3:8b"
        << INTRO +
               "\n\nOriginal topic:\nWhat is 2+2?\n\nYour model identity: qwen3:8b\nParticipating models: "
               "llama3.2:latest, qwen3:8b\nConversation mode: Debate\n\n" +
               DEBATE + "\n\n" + CLOSING
        << "Conversation transcript so far:\n\n[User]\nWhat is 2+2?\n\n" + turn_instruction("qwen3:8b");

    // The transcript is set between two fixed pairs of line feeds. With no messages nothing stands
    // between them, and 2 + 2 gives the four expected here.
    QTest::newRow("no messages: four line feeds between the heading and the instruction")
        << session("T", {"a"}, "Discussion", {}) << "a"
        << INTRO +
               "\n\nOriginal topic:\nT\n\nYour model identity: a\nParticipating models: a\nConversation "
               "mode: "
               "Discussion\n\n" +
               DISCUSSION + "\n\n" + CLOSING
        << "Conversation transcript so far:\n\n\n\n" + turn_instruction("a");

    // Mode names are matched with letter case, so "debate" is not "Debate". Only the instruction
    // falls back; the mode line still shows the name as stored.
    QTest::newRow("unknown mode in other letter case: Discussion text, stored name shown")
        << session("T", {"a"}, "debate", {}) << "a"
        << INTRO +
               "\n\nOriginal topic:\nT\n\nYour model identity: a\nParticipating models: a\nConversation "
               "mode: "
               "debate\n\n" +
               DISCUSSION + "\n\n" + CLOSING
        << "Conversation transcript so far:\n\n\n\n" + turn_instruction("a");

    // The identity line comes from the model passed in, not from the list, so it still names "a"
    // while the list is empty.
    QTest::newRow("no selected models: nothing after the colon and space")
        << session("T", {}, "Debate", {}) << "a"
        << INTRO +
               "\n\nOriginal topic:\nT\n\nYour model identity: a\nParticipating models: \nConversation mode: "
               "Debate\n\n" +
               DEBATE + "\n\n" + CLOSING
        << "Conversation transcript so far:\n\n\n\n" + turn_instruction("a");

    // A user message ignores its model. Other roles show the model if there is one that is not
    // empty; otherwise "report" has a label of its own and the rest become [AI]. Roles are matched
    // with letter case, so "User" is not a user message and also ends as [AI].
    QTest::newRow("labels by role, blank models fall back")
        << session("T", {"a"}, "Debate",
                   {Message("user", "u", QString("ignored")), Message("assistant", "1"),
                    Message("assistant", "2", QString("")), Message("assistant", "3", QString("m")),
                    Message("report", "4"), Message("report", "5", QString("judge")), Message("system", "6"),
                    Message("system", "7", QString("s")), Message("User", "8")})
        << "a"
        << INTRO +
               "\n\nOriginal topic:\nT\n\nYour model identity: a\nParticipating models: a\nConversation "
               "mode: "
               "Debate\n\n" +
               DEBATE + "\n\n" + CLOSING
        << "Conversation transcript so far:\n\n[User]\nu\n\n[AI]\n1\n\n[AI]\n2\n\n[m]\n3\n\n[Tavrin]\n4\n\n"
           "[judge]\n5\n\n[AI]\n6\n\n[s]\n7\n\n[AI]\n8\n\n" +
               turn_instruction("a");

    // Three line feeds follow each label: one ends the label's line, and two separate the empty
    // content from what comes next. Skipping empty messages would lose both labels.
    QTest::newRow("empty content keeps its label and line feed")
        << session("T", {"a", "b"}, "Debate",
                   {Message("assistant", "", QString("a")), Message("assistant", "", QString("b"))})
        << "a"
        << INTRO +
               "\n\nOriginal topic:\nT\n\nYour model identity: a\nParticipating models: a, b\nConversation "
               "mode: Debate\n\n" +
               DEBATE + "\n\n" + CLOSING
        << "Conversation transcript so far:\n\n[a]\n\n\n[b]\n\n\n" + turn_instruction("a");

    // One string stands in as topic, model name and message text at once. Its outer spaces reveal
    // trimming, the markup reveals escaping, and "%1" reveals text built by chained arg() calls,
    // where a later value would land inside an earlier one.
    const QString odd = QStringLiteral("  [x] %1 <b>&amp;</b>\n\nnext line \U0001F600 ");
    QTest::newRow("values inserted exactly: brackets, markup, line feeds, spaces, %1")
        << session(odd, {odd, "b"}, "Debate", {Message("assistant", odd, odd)}) << odd
        << INTRO + "\n\nOriginal topic:\n" + odd + "\n\nYour model identity: " + odd +
               "\nParticipating models: " + odd + ", b\nConversation mode: Debate\n\n" + DEBATE + "\n\n" +
               CLOSING
        << "Conversation transcript so far:\n\n[" + odd + "]\n" + odd + "\n\n" + turn_instruction(odd);

    // Participant settings: a role adds one line and names itself among the peers; temperature
    // and thinking leave the texts exactly as they are.
    const QString debate_tail = QStringLiteral("\nConversation mode: Debate\n\n") + DEBATE + "\n\n" + CLOSING;
    const Session abc = session("T", {"a", "b", "c"}, "Debate", {});
    // Model "a" has a temperature and thinking switched off, "b" only a blank role. Neither may
    // leave a mark: no role line, and no brackets after "b" in the list.
    QTest::newRow("settings without a role: the texts of a session without settings")
        << with_participants(abc, {{"a", {QString(), 0.7, false}}, {"b", {QStringLiteral(" \n"), {}, {}}}})
        << "a"
        << INTRO + "\n\nOriginal topic:\nT\n\nYour model identity: a\nParticipating models: a, b, c" +
               debate_tail
        << "Conversation transcript so far:\n\n\n\n" + turn_instruction("a");
    // Shared by the next two rows, which ask for the prompt of "b" and of "a" from the same
    // session, so only the point of view changes.
    const Session skeptic = with_participants(abc, {{"b", {QStringLiteral("Skeptic"), {}, {}}}});
    // The model's own role appears twice, in its role line and in brackets after its name in the
    // list.
    QTest::newRow("one role: its line after the identity, named among the peers")
        << skeptic << "b"
        << INTRO +
               "\n\nOriginal topic:\nT\n\nYour model identity: b\nYour role: Skeptic\nParticipating models: "
               "a, "
               "b (Skeptic), c" +
               debate_tail
        << "Conversation transcript so far:\n\n\n\n" + turn_instruction("b");
    QTest::newRow("another's role: no role line, the peers name it")
        << skeptic << "a"
        << INTRO +
               "\n\nOriginal topic:\nT\n\nYour model identity: a\nParticipating models: a, b (Skeptic), c" +
               debate_tail
        << "Conversation transcript so far:\n\n\n\n" + turn_instruction("a");
    const QString lines_role = QStringLiteral("Says \"no\"\nthen «non» 日本 😀");
    // The role line keeps the line feed, so the role runs on into a second line. In the list the
    // same line feed becomes a space, which keeps all the models on one line. The temperature of
    // "c" does not show.
    QTest::newRow("roles of lines, quotes and other scripts: whole in its line, one line among the peers")
        << with_participants(abc, {{"a", {lines_role, {}, {}}}, {"c", {QStringLiteral("Advocate"), 1.0, {}}}})
        << "a"
        << INTRO + "\n\nOriginal topic:\nT\n\nYour model identity: a\nYour role: " + lines_role +
               "\nParticipating models: a (Says \"no\" then «non» 日本 😀), b, c (Advocate)" + debate_tail
        << "Conversation transcript so far:\n\n\n\n" + turn_instruction("a");
}

void TestPrompts::build_messages()
{
    QFETCH(Session, session);
    QFETCH(QString, model);
    QFETCH(QString, system);
    QFETCH(QString, user);

    // The :: reaches the free function, which this slot of the same name would otherwise hide. The
    // local variable session likewise hides the helper function session() here.
    const ChatMessages messages = ::build_messages(session, model);
    // QCOMPARE leaves the test on failure, so the indexing below is reached only when both
    // messages exist.
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0].role, QStringLiteral("system"));
    QCOMPARE(messages[0].content, system);
    QCOMPARE(messages[1].role, QStringLiteral("user"));
    QCOMPARE(messages[1].content, user);
    // system_prompt() called on its own must give the same text as the system message, so the two
    // cannot drift apart.
    QCOMPARE(system_prompt(session, model), system);
}

void TestPrompts::mode_instruction_data()
{
    // The position is part of what is tested: moving a mode within MODE_PROMPTS fails its row even
    // if its text is unchanged.
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("text");
    QTest::newRow("Discussion first") << 0 << "Discussion" << DISCUSSION;
    QTest::newRow("Debate") << 1 << "Debate" << DEBATE;
    QTest::newRow("Brainstorm")
        << 2 << "Brainstorm"
        << "Brainstorm creatively. Extend promising ideas, combine concepts, introduce "
           "useful alternatives, and prefer novel but relevant possibilities over "
           "repetition.";
    QTest::newRow("Analysis") << 3 << "Analysis"
                              << "Analyze the topic carefully. Distinguish facts, assumptions, implications, "
                                 "uncertainties, and possible conclusions. Correct prior reasoning where "
                                 "appropriate.";
    QTest::newRow("Adversarial Review last") << 4 << "Adversarial Review"
                                             << "Act as a critical reviewer. Stress-test claims, identify "
                                                "failure modes and blind spots, and propose "
                                                "stronger alternatives or safeguards.";
}

void TestPrompts::mode_instruction()
{
    QFETCH(int, position);
    QFETCH(QString, mode);
    QFETCH(QString, text);
    // Checked before the indexing, and it also catches a mode added without a row here: the rows
    // cover positions 0 to 4, so a sixth entry needs a new row and a new count.
    QCOMPARE(MODE_PROMPTS.size(), 5);
    QCOMPARE(MODE_PROMPTS[position].first, mode);
    QCOMPARE(MODE_PROMPTS[position].second, text);
    // The lookup by name must return the text found by position. For "Discussion" this alone would
    // prove little, since an unknown name gives the same text; the comparison of the stored name
    // above closes that gap.
    QCOMPARE(::mode_instruction(mode), text);
}

// No window system is needed, as only text is built and compared.
QTEST_GUILESS_MAIN(TestPrompts)
#include "test_prompts.moc"
