// Where a paste's keys land, and how it is judged, on the real program, when
// other programs come between: a prompt that grabs the keyboard (as password
// prompts and authentication agents do) while the text is still in the
// cloud, one that only takes the focus, and a clipboard manager that takes
// the clipboard over after every change. The other programs are small X
// clients of the test's own, each on a connection and a thread of its own.

#include "e2e/controlled_cloud.h"

#include <poll.h>

#include <atomic>
#include <mutex>

// Last: Xlib's macros (None, Success) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace murenta::e2e {
namespace {

// An X client that runs its event loop on a thread until it goes.
class XClient {
public:
    XClient() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("the test's X client could not connect");
    }
    virtual ~XClient() { stop(); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

protected:
    // The subclass's constructor starts the loop once its windows exist.
    void run() {
        thread_ = std::thread([this] {
            while (!stopping_) {
                while (XPending(display_)) {
                    XEvent event;
                    XNextEvent(display_, &event);
                    handle(event);
                }
                idle();
                XFlush(display_);
                pollfd wake{ConnectionNumber(display_), POLLIN, 0};
                ::poll(&wake, 1, 20);
            }
        });
    }
    // The subclass's destructor stops the loop before its members go.
    void stop() {
        if (thread_.joinable()) {
            stopping_ = true;
            thread_.join();
        }
        if (display_) XCloseDisplay(display_);
        display_ = nullptr;
    }
    virtual void handle(XEvent& event) = 0;
    virtual void idle() {}

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    // The whole of a text property, deleted as read (ICCCM's way).
    std::string take_property(Window window, Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(display_, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
            text.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return text;
    }

    Display* display_;

private:
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

// A small dialog with a password entry, of another program than the editor:
// it maps, takes the focus and, with `grab`, grabs the keyboard as password
// prompts do. What reaches it is kept: the keys typed, and the CLIPBOARD
// text that each Ctrl+V fetches.
class PromptDialog final : public XClient {
public:
    explicit PromptDialog(bool grab) : grab_(grab) {
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 760, 300, 360, 120, 1,
                                      BlackPixel(display_, screen), WhitePixel(display_, screen));
        XStoreName(display_, window_, grab ? "Autenticar (teclado tomado)" : "Autenticar");
        XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask | ExposureMask);
        Atom dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG");
        XChangeProperty(display_, window_, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&dialog), 1);
        XWMHints hints{};
        hints.flags = InputHint;
        hints.input = True;
        XSetWMHints(display_, window_, &hints);
        XMapRaised(display_, window_);
        XFlush(display_);
        run();
    }
    ~PromptDialog() override { stop(); }

    // Mapped, focused and, with a grab, holding the keyboard.
    bool ready() const { return ready_; }

    std::string typed() const {
        std::lock_guard guard(lock_);
        return typed_;
    }
    std::vector<std::string> pasted() const {
        std::lock_guard guard(lock_);
        return pasted_;
    }

private:
    void handle(XEvent& event) override {
        switch (event.type) {
        case MapNotify:
            mapped_ = true;
            XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
            break;
        case Expose: {
            const std::string shown = "Senha: " + std::string(typed().size() + 7 * pasted().size(), '*');
            XClearWindow(display_, window_);
            XDrawString(display_, window_, DefaultGC(display_, DefaultScreen(display_)), 16, 60, shown.c_str(),
                        static_cast<int>(shown.size()));
            break;
        }
        case KeyPress: {
            KeySym key = NoSymbol;
            char text[8] = {};
            const int length = XLookupString(&event.xkey, text, sizeof text - 1, &key, nullptr);
            if ((key == XK_v || key == XK_V) && (event.xkey.state & ControlMask)) {
                XConvertSelection(display_, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("PROMPT_TEXT"), window_,
                                  event.xkey.time);
            } else if (length > 0 && !(event.xkey.state & ControlMask)) {
                std::lock_guard guard(lock_);
                typed_.append(text, static_cast<std::size_t>(length));
            }
            XClearArea(display_, window_, 0, 0, 0, 0, True);
            break;
        }
        case SelectionNotify: {
            std::string text;
            if (event.xselection.property != None) text = take_property(window_, atom("PROMPT_TEXT"));
            std::lock_guard guard(lock_);
            pasted_.push_back(text);
            break;
        }
        default:
            break;
        }
    }

    void idle() override {
        if (!mapped_ || ready_) return;
        // A prompt grabs once it is viewable; another grab may still be going.
        if (grab_ && XGrabKeyboard(display_, window_, True, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess)
            return;
        ready_ = true;
    }

    bool grab_;
    Window window_ = 0;
    bool mapped_ = false;
    std::atomic<bool> ready_{false};
    mutable std::mutex lock_;
    std::string typed_;
    std::vector<std::string> pasted_;
};

// A clipboard manager that keeps the clipboard alive: whenever another
// client owns CLIPBOARD, it fetches the text, takes the ownership and serves
// the same text from then on.
class ClipboardKeeper final : public XClient {
public:
    ClipboardKeeper() {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XFlush(display_);
        run();
    }
    ~ClipboardKeeper() override { stop(); }

    // How many texts it has taken over, and the last.
    std::size_t taken() const { return taken_; }
    std::string text() const {
        std::lock_guard guard(lock_);
        return text_;
    }

private:
    void idle() override {
        const Window owner = XGetSelectionOwner(display_, atom("CLIPBOARD"));
        if (owner == None || owner == window_ || fetching_) return;
        fetching_ = true;
        XConvertSelection(display_, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("KEEPER_TEXT"), window_, CurrentTime);
    }

    void handle(XEvent& event) override {
        if (event.type == SelectionNotify) {
            fetching_ = false;
            if (event.xselection.property == None) return;
            {
                std::lock_guard guard(lock_);
                text_ = take_property(window_, atom("KEEPER_TEXT"));
            }
            XSetSelectionOwner(display_, atom("CLIPBOARD"), window_, CurrentTime);
            ++taken_;
        } else if (event.type == SelectionRequest) {
            serve(event.xselectionrequest);
        }
    }

    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        const Atom property = request.property != None ? request.property : request.target;
        reply.property = None;
        if (request.target == atom("TARGETS")) {
            Atom targets[] = {atom("TARGETS"), atom("UTF8_STRING"), XA_STRING};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(targets), 3);
            reply.property = property;
        } else if (request.target == atom("UTF8_STRING") || request.target == XA_STRING) {
            const std::string served = text();
            XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(served.data()), static_cast<int>(served.size()));
            reply.property = property;
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    }

    Window window_ = 0;
    bool fetching_ = false;
    std::atomic<std::size_t> taken_{0};
    mutable std::mutex lock_;
    std::string text_;
};

class PasteGuardEndToEnd : public EndToEnd {
protected:
    // The program on the home page with a local model and the cloud; false
    // when it is not ready for dictation.
    bool start(const std::string& name, ControlledCloud& cloud) {
        home_ = make_home(desktop(), name);
        install_model(*home_);
        write_onboarded_settings(*home_);
        program_ = std::make_unique<Program>(desktop(), *home_);
        if (!shortcut_registered(*program_)) return false;
        use_cloud(page(), "nuvem", "sk-e2e-guarda-0123456789", cloud.base_url());
        page().evaluate(kRecordEvents);
        return true;
    }

    Program& program() { return *program_; }
    PageInspector& page() { return program_->page("main"); }

    std::vector<json> results() {
        std::vector<json> found;
        for (const auto& e : page_events(page()))
            if (e.name == "transcription-result") found.push_back(e.payload);
        return found;
    }

    // What the home page's last result shows: its pill and the reason note.
    std::pair<std::string, std::string> shown_result() {
        const auto shown = page().evaluate(R"JS((() => {
          const pill = [...document.querySelectorAll('span')].find((s) =>
            ['inserido no app', 'não inserido'].includes(s.textContent.trim()));
          const reason = document.querySelector('[data-testid="not-inserted-reason"]');
          return [pill ? pill.textContent.trim() : '', reason ? reason.textContent : ''];
        })())JS");
        return {shown[0].get<std::string>(), shown[1].get<std::string>()};
    }

    void prompt_case(bool grab);

    std::optional<UserHome> home_;
    std::unique_ptr<Program> program_;
};

// The editor has the focus at the dictation; while its text is in the cloud,
// another program maps a prompt. With a keyboard grab the keys would reach
// the prompt, so none goes: the text stays on the clipboard and in the
// history, and the page says it was not inserted, and why. Without a grab
// the editor is brought back and gets the text.
void PasteGuardEndToEnd::prompt_case(bool grab) {
    const std::string name = grab ? "paste-guard-grab" : "paste-guard-focus";
    ControlledCloud cloud([](std::size_t number) { return number == 1; });
    if (!start(name, cloud)) GTEST_SKIP() << "waits for the global shortcut: " << program().log();
    const auto [wav, spoken] = speech();
    PasteTarget editor(desktop());
    ASSERT_TRUE(editor.focused());

    dictate(page(), wav);
    ASSERT_TRUE(cloud.wait_for_requests(1, 30s)) << program().log();
    PromptDialog prompt(grab);
    ASSERT_TRUE(wait_until([&] { return prompt.ready(); }, 10s)) << "the prompt did not map or grab";
    cloud.release(1);

    ASSERT_TRUE(wait_until([&] { return !results().empty(); }, 30s)) << program().log();
    const json result = results().front();
    // A paste that went anywhere has arrived by the time its target read it
    // (or failed to); the prompt's keys too, one round trip later.
    std::this_thread::sleep_for(500ms);
    screenshot(name);
    const auto to_prompt = prompt.pasted();
    const std::string typed_in_prompt = prompt.typed();
    const auto to_editor = editor.pastes();
    std::string editor_got;
    for (const auto& p : to_editor) editor_got += "[" + p.text + "]";
    std::string prompt_got;
    for (const auto& p : to_prompt) prompt_got += "[" + p + "]";
    figure(std::string(grab ? "prompt grabbing the keyboard" : "prompt taking the focus only") +
           ": editor received " + (editor_got.empty() ? "nothing" : editor_got) + ", prompt received " +
           (prompt_got.empty() ? "nothing" : prompt_got) + (typed_in_prompt.empty() ? "" : " typed " + typed_in_prompt) +
           ", inserted " + result["inserted"].dump());

    const std::string log = program().log();
    EXPECT_TRUE(to_prompt.empty()) << "the text went into the prompt";
    EXPECT_EQ(typed_in_prompt, "");
    EXPECT_EQ(result["text"], "Texto 1.");
    if (grab) {
        EXPECT_TRUE(to_editor.empty());
        EXPECT_EQ(result["inserted"], false) << result.dump();
        const std::string why =
            "outro programa está com o teclado (uma janela de senha, por exemplo); o texto não foi colado e ficou na "
            "área de transferência";
        EXPECT_EQ(result.value("insertError", ""), why) << result.dump();
        EXPECT_NE(log.find("[murenta] falha ao inserir texto: " + why), std::string::npos) << log;
        EXPECT_EQ(log.find("[murenta] texto inserido via Ctrl+V"), std::string::npos) << log;
        EXPECT_TRUE(wait_until([&] { return shown_result() == std::pair<std::string, std::string>{"não inserido", why}; },
                               10s))
            << shown_result().first << " / " << shown_result().second;
    } else {
        ASSERT_EQ(to_editor.size(), 1u) << log;
        EXPECT_EQ(to_editor[0].text, "Texto 1.");
        EXPECT_EQ(result["inserted"], true) << result.dump();
        EXPECT_NE(log.find("[murenta] texto inserido via Ctrl+V (destino 0x"), std::string::npos) << log;
        EXPECT_TRUE(wait_until([&] { return shown_result().first == "inserido no app"; }, 10s));
    }
    ASSERT_TRUE(wait_until([&] { return history_rows(home_->data_dir() / "murenta.db").size() == 1; }, 10s));
    EXPECT_EQ(history_rows(home_->data_dir() / "murenta.db")[0].text, "Texto 1.");

    if (grab) {
        // Once the prompt is gone the user pastes the text by hand.
        const std::string main_shot = name + "-page";
        desktop().run("xdotool search --name '^Murenta$' windowactivate --sync >/dev/null 2>&1");
        std::this_thread::sleep_for(300ms);
        screenshot(main_shot);
    }
}

TEST_F(PasteGuardEndToEnd, APromptThatGrabsTheKeyboardGetsNoKeysAndThePageSaysTheTextWasNotInserted) {
    prompt_case(true);
    if (HasFatalFailure() || IsSkipped()) return;
    // The text stayed on the clipboard for the user's own paste.
    PasteTarget editor(desktop());
    keys("key ctrl+v");
    const auto pasted = editor.wait_for_paste(1, 10s);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->text, "Texto 1.");
}

TEST_F(PasteGuardEndToEnd, APromptThatOnlyTakesTheFocusLeavesThePasteToTheEditor) { prompt_case(false); }

// A window that has read our texts keeps pasting them after a clipboard
// manager starts to take the clipboard over after every change: the text
// lands, and the dictation is reported inserted every time.
TEST_F(PasteGuardEndToEnd, AClipboardManagerThatTakesEveryTextOverLeavesEveryPasteInserted) {
    ControlledCloud cloud([](std::size_t) { return false; });
    if (!start("paste-guard-keeper", cloud)) GTEST_SKIP() << "waits for the global shortcut: " << program().log();
    const auto [wav, spoken] = speech();
    PasteTarget editor(desktop());

    // The editor reads a text of ours before the manager runs.
    dictate(page(), wav);
    ASSERT_TRUE(editor.wait_for_paste(1, 30s)) << program().log();
    ASSERT_TRUE(wait_until([&] { return results().size() == 1; }, 10s));
    ASSERT_EQ(results()[0]["inserted"], true);

    ClipboardKeeper keeper;
    ASSERT_TRUE(wait_until([&] { return keeper.taken() >= 1; }, 10s)) << "the manager did not take the clipboard";
    constexpr std::size_t kDictations = 4;
    for (std::size_t i = 0; i < kDictations; ++i) {
        const std::size_t taken_before = keeper.taken();
        dictate(page(), wav);
        ASSERT_TRUE(editor.wait_for_paste(i + 2, 30s)) << program().log();
        ASSERT_TRUE(wait_until([&] { return results().size() == i + 2; }, 10s)) << program().log();
        EXPECT_GT(keeper.taken(), taken_before) << "the manager did not take this text over";
    }
    const auto all = results();
    std::size_t inserted = 0;
    for (std::size_t i = 1; i < all.size(); ++i) inserted += all[i]["inserted"] == true;
    figure("clipboard manager taking every text over: " + std::to_string(inserted) + " of " +
           std::to_string(kDictations) + " pastes reported inserted");
    screenshot("paste-guard-keeper");
    const auto pastes = editor.pastes();
    ASSERT_EQ(pastes.size(), kDictations + 1);
    for (std::size_t i = 0; i < pastes.size(); ++i) {
        EXPECT_EQ(pastes[i].text, ControlledCloud::text_of(i + 1));
        EXPECT_EQ(all[i]["inserted"], true) << all[i].dump();
        EXPECT_FALSE(all[i].contains("insertError")) << all[i].dump();
    }
    EXPECT_EQ(program().log().find("falha ao inserir texto"), std::string::npos) << program().log();
    EXPECT_TRUE(wait_until([&] { return shown_result().first == "inserido no app"; }, 10s));
}

// The clipboard managers of Debian's desktops, at their defaults, in the
// same run: every paste into a window that has read our texts is inserted.
class ClipboardManagerEndToEnd : public PasteGuardEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClipboardManagerEndToEnd, PastesWithTheManagerRunningAreInserted) {
    const std::string manager = GetParam();
    const std::string path = "/usr/bin/" + manager;
    if (!fs::exists(path)) GTEST_SKIP() << manager << " is not installed";
    ControlledCloud cloud([](std::size_t) { return false; });
    if (!start("paste-guard-" + manager, cloud)) GTEST_SKIP() << "waits for the global shortcut: " << program().log();
    const auto [wav, spoken] = speech();
    PasteTarget editor(desktop());
    dictate(page(), wav);
    ASSERT_TRUE(editor.wait_for_paste(1, 30s)) << program().log();

    auto environment = desktop().environment();
    for (const auto& [key, value] : home_->environment()) environment[key] = value;
    testing::ChildProcess running({path}, environment);
    const std::string window_class = manager == "xfce4-clipman" ? "clipman" : manager;
    ASSERT_TRUE(wait_until([&] { return !desktop().capture("xdotool search --class " + window_class).empty(); }, 20s))
        << manager << " did not start: " << running.standard_error();
    constexpr std::size_t kDictations = 3;
    for (std::size_t i = 0; i < kDictations; ++i) {
        // The editor back in front: a manager may show a window of its own.
        desktop().run("xdotool windowactivate --sync " + std::to_string(editor.id()) + " >/dev/null 2>&1");
        dictate(page(), wav);
        ASSERT_TRUE(editor.wait_for_paste(i + 2, 30s)) << program().log();
        ASSERT_TRUE(wait_until([&] { return results().size() == i + 2; }, 10s)) << program().log();
    }
    const auto all = results();
    std::size_t inserted = 0;
    for (std::size_t i = 1; i < all.size(); ++i) inserted += all[i]["inserted"] == true;
    figure(manager + " at its defaults: " + std::to_string(inserted) + " of " + std::to_string(kDictations) +
           " pastes reported inserted");
    const auto pastes = editor.pastes();
    for (std::size_t i = 0; i < pastes.size(); ++i) EXPECT_EQ(pastes[i].text, ControlledCloud::text_of(i + 1));
    EXPECT_EQ(inserted, kDictations) << program().log();
}

INSTANTIATE_TEST_SUITE_P(Debian, ClipboardManagerEndToEnd, ::testing::Values("xfce4-clipman", "parcellite"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "parcellite" ? "parcellite" : "xfce4_clipman";
                         });

}  // namespace
}  // namespace murenta::e2e
