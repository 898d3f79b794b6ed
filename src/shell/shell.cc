// The desktop shell's module: GTK 3, WebKitGTK 4.1 and an Ayatana
// AppIndicator. Every GTK call happens on the thread that runs Run (the UI
// thread); other threads hand work over through the queue below and wait for
// its answer.
#include "shell/internal/module.h"

#include <fmt/format.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/format.h"
#include "shell/internal/icons.h"

namespace hv::shell {

namespace {

// The session-bus name of the tray host registry (the StatusNotifierWatcher);
// without an owner no tray shows our icon.
constexpr const char* kTrayWatcherName = "org.kde.StatusNotifierWatcher";
// The tray icon's file name (without ".png") in the icon directory.
constexpr const char* kTrayIconName = "hv-agent-tray";
// The program's name as the desktop knows it (WM_CLASS, hv-agent.desktop).
constexpr const char* kProgramName = "hv-agent";
constexpr int kWidth = 1280;
constexpr int kHeight = 800;
// The window's and the page's background, #0B0E14, opaque.
constexpr GdkRGBA kBackground = {0x0B / 255.0, 0x0E / 255.0, 0x14 / 255.0, 1.0};
// How far from the window's edge a press resizes the frameless window.
constexpr double kResizeBorder = 6;
constexpr const char* kBackgroundCss = "window#main { background-color: #0B0E14; }";

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// A PNG from the embedded icons as a pixbuf (null when it does not decode).
GObjectPtr<GdkPixbuf> IconPixbuf(std::string_view name) {
  const auto& icons = internal::Icons();
  auto it = icons.find(std::string(name));
  if (it == icons.end()) return nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  const auto* bytes = reinterpret_cast<const guchar*>(it->second.data());
  if (!gdk_pixbuf_loader_write(loader.get(), bytes, it->second.size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  return GObjectPtr<GdkPixbuf>(pixbuf);
}

// The last button press the page's view received, for StartDrag.
struct Press {
  guint button = 0;
  double x_root = 0;
  double y_root = 0;
  guint32 time = 0;
  bool held = false;
};

// The window, its web view and the tray icon. Lives on Run's stack; touched
// only on the UI thread.
class Window {
 public:
  explicit Window(const ShellOptions& options) : logger_(options.logger) {}
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  Error Create(const ShellOptions& options);

  // "Open Halvorn": shown, restored and focused.
  void Open();
  void Minimise() { gtk_window_iconify(window_); }
  void ToggleMaximise();
  // Hidden when a tray can bring it back, minimised otherwise.
  void Hide();
  Error StartDrag();

 private:
  void CreateWindow(const ShellOptions& options);
  Error CreateTray();
  void OnTrayHost(bool present);

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnButton(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                gpointer);
  // The edge or corner of the window at (x, y) of the view, when the window
  // can be resized there.
  std::optional<GdkWindowEdge> EdgeAt(double x, double y) const;
  static void OnOpenItem(GtkMenuItem*, gpointer self);
  static void OnQuitItem(GtkMenuItem*, gpointer);
  static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void OnWatcherVanished(GDBusConnection*, const gchar*, gpointer self);

  log::Logger logger_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint watch_id_ = 0;
  bool tray_host_ = false;
  Press press_;
  bool edge_cursor_ = false;  // a resize cursor is shown
  std::string icon_dir_;
};

Window::~Window() {
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (indicator_ != nullptr) {
    g_object_unref(indicator_);
    // Replies the tray's menu still owes (the one to the "Quit" click among
    // them) leave before the program does.
    if (bus_ != nullptr) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }
  if (bus_ != nullptr) g_object_unref(bus_);
  if (menu_ != nullptr) gtk_widget_destroy(menu_);
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  if (!icon_dir_.empty()) {
    const std::string icon = std::string(icon_dir_) + "/" + kTrayIconName + ".png";
    g_remove(icon.c_str());
    g_rmdir(icon_dir_.c_str());
  }
}

Error Window::Create(const ShellOptions& options) {
  GObjectPtr<GdkPixbuf> app_icon = IconPixbuf("hv-agent-256.png");
  if (app_icon == nullptr) return Error("shell: application icon does not decode");
  gtk_window_set_default_icon(app_icon.get());
  CreateWindow(options);
  return CreateTray();
}

void Window::CreateWindow(const ShellOptions& options) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kBackgroundCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(window_), "main");
  gtk_window_set_title(window_, std::string(kAppName).c_str());
  gtk_window_set_default_size(window_, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kWidth;
  hints.min_height = kHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window_, FALSE);
  const std::string description = std::string(kAppName) + " agent " + options.version;
  atk_object_set_description(gtk_widget_get_accessible(GTK_WIDGET(window_)), description.c_str());
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
  webkit_web_view_set_background_color(view_, &kBackground);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(OnButton), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(OnButton), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(OnMotion), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, options.start_url.c_str());
}

Error Window::CreateTray() {
  // The tray host reads the icon from a file: a private directory holds it
  // while the shell runs.
  GError* error = nullptr;
  gchar* dir = g_dir_make_tmp("hv-agent-XXXXXX", &error);
  if (dir == nullptr) {
    Error err(std::string("shell: icon directory: ") + error->message);
    g_error_free(error);
    return err;
  }
  icon_dir_ = dir;
  g_free(dir);
  const auto& icons = internal::Icons();
  const auto& tray_png = icons.at("hv-agent-32.png");
  const std::string icon_path = icon_dir_ + "/" + kTrayIconName + ".png";
  if (!g_file_set_contents(icon_path.c_str(), tray_png.data(), static_cast<gssize>(tray_png.size()),
                           &error)) {
    Error err(std::string("shell: tray icon: ") + error->message);
    g_error_free(error);
    return err;
  }

  // Without a tray host the indicator falls back to a GtkStatusIcon and looks
  // for its theme path in the default icon theme's search path; that lookup
  // reads past the end of the list unless it finds the path. Putting it there
  // first ends the lookup inside the list (and is what the fallback would add).
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir_.c_str());
  // The indicator asks for the session bus and watches for the tray host at
  // once; when the host's name is seen before the bus is handed to it, it
  // never registers. With the bus already open, the bus comes first. (No
  // session bus: the indicator falls back to an X tray icon.)
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  indicator_ = app_indicator_new(kProgramName, kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
  app_indicator_set_icon_full(indicator_, kTrayIconName, std::string(kAppName).c_str());
  app_indicator_set_title(indicator_, std::string(kAppName).c_str());

  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  GtkWidget* open = gtk_menu_item_new_with_label("Open Halvorn");
  g_signal_connect(open, "activate", G_CALLBACK(OnOpenItem), this);
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(quit, "activate", G_CALLBACK(OnQuitItem), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit);
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

  watch_id_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kTrayWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                               OnWatcherAppeared, OnWatcherVanished, this, nullptr);
  return {};
}

void Window::Open() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present_with_time(window_, gtk_get_current_event_time());
}

void Window::ToggleMaximise() {
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

void Window::Hide() {
  if (tray_host_) {
    gtk_widget_hide(GTK_WIDGET(window_));
  } else {
    gtk_window_iconify(window_);
  }
}

Error Window::StartDrag() {
  // A press already released (a quick click) starts nothing: a move begun
  // without a held button would follow the pointer until the next click.
  if (!press_.held) return {};
  press_.held = false;
  gtk_window_begin_move_drag(window_, static_cast<gint>(press_.button), static_cast<gint>(press_.x_root),
                             static_cast<gint>(press_.y_root), press_.time);
  return {};
}

void Window::OnTrayHost(bool present) {
  if (present == tray_host_) return;
  tray_host_ = present;
  logger_.Info(present ? "tray host present" : "tray host gone");
  // A window hidden into a tray that went away is put where the user can
  // reach it: minimised on the taskbar.
  if (!present && !gtk_widget_get_visible(GTK_WIDGET(window_))) {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_iconify(window_);
  }
}

gboolean Window::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Window*>(self)->Hide();
  return TRUE;  // the window stays; only "Quit" ends the shell
}

std::optional<GdkWindowEdge> Window::EdgeAt(double x, double y) const {
  if (gtk_window_is_maximized(window_)) return std::nullopt;
  const double w = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
  const double h = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  const bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// Over the window's edges the pointer shows the resize cursor of that edge
// (the page's own cursor everywhere else).
gboolean Window::OnMotion(GtkWidget* widget, GdkEventMotion* event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  const std::optional<GdkWindowEdge> edge = w->EdgeAt(event->x, event->y);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!edge) {
    if (w->edge_cursor_ && gdk != nullptr) gdk_window_set_cursor(gdk, nullptr);
    w->edge_cursor_ = false;
    return FALSE;
  }
  static constexpr std::pair<GdkWindowEdge, const char*> kCursors[] = {
      {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"}, {GDK_WINDOW_EDGE_NORTH, "n-resize"},
      {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"}, {GDK_WINDOW_EDGE_WEST, "w-resize"},
      {GDK_WINDOW_EDGE_EAST, "e-resize"},        {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"},
      {GDK_WINDOW_EDGE_SOUTH, "s-resize"},       {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
  };
  for (const auto& [e, name] : kCursors) {
    if (e != *edge || gdk == nullptr) continue;
    GObjectPtr<GdkCursor> cursor(gdk_cursor_new_from_name(gdk_window_get_display(gdk), name));
    gdk_window_set_cursor(gdk, cursor.get());
    w->edge_cursor_ = true;
  }
  return TRUE;  // the page would put its own cursor back
}

// The web view's own menu (Back, Forward, Reload, Inspect) is never shown:
// the page has none of its own. Text fields and selected text keep the
// editing items (cut, copy, paste, delete, select all) and spelling guesses.
gboolean Window::OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                               gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit) && !webkit_hit_test_result_context_is_selection(hit)) {
    return TRUE;
  }
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // A separator left at either end (or doubled) after the removals goes too.
  for (bool again = true; again;) {
    again = false;
    GList* now = webkit_context_menu_get_items(menu);
    WebKitContextMenuItem* previous = nullptr;
    for (GList* l = now; l != nullptr; l = l->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(l->data);
      const bool separator = webkit_context_menu_item_is_separator(item);
      const bool edge = l->prev == nullptr || l->next == nullptr;
      if (separator && (edge || (previous != nullptr && webkit_context_menu_item_is_separator(previous)))) {
        webkit_context_menu_remove(menu, item);
        again = true;
        break;
      }
      previous = item;
    }
  }
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

gboolean Window::OnButton(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  Press& press = w->press_;
  // A press on the frameless window's edge resizes it, as a frame would.
  if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
    if (const std::optional<GdkWindowEdge> edge = w->EdgeAt(event->x, event->y)) {
      gtk_window_begin_resize_drag(w->window_, *edge, static_cast<gint>(event->button),
                                   static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                   event->time);
      return TRUE;
    }
  }
  if (event->type == GDK_BUTTON_PRESS) {
    press = {event->button, event->x_root, event->y_root, event->time, true};
  } else if (event->type == GDK_BUTTON_RELEASE && event->button == press.button) {
    press.held = false;
  }
  return FALSE;  // the page gets every event as usual
}

void Window::OnOpenItem(GtkMenuItem*, gpointer self) { static_cast<Window*>(self)->Open(); }

// The tray host's click is answered after this handler returns; the program
// leaves once everything more urgent than a low-priority timer (that answer
// among it) has been dispatched, so the host is never left without a reply.
void Window::OnQuitItem(GtkMenuItem*, gpointer) {
  g_timeout_add_full(
      G_PRIORITY_LOW, 150,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

void Window::OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  static_cast<Window*>(self)->OnTrayHost(true);
}

void Window::OnWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
  static_cast<Window*>(self)->OnTrayHost(false);
}

// Work handed to the UI thread, and its answer.
struct Task {
  std::function<Error(Window&)> fn;
  bool done = false;
  Error err;
};

// The shell's state shared between threads: the running window and the
// queue of work for the UI thread.
class Ui {
 public:
  static Ui& Get() {
    static Ui* ui = new Ui();  // never destroyed: other threads may post until exit
    return *ui;
  }

  // Claims the shell for Run; false when another Run has it.
  bool Claim() {
    std::lock_guard lock(mu_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
  }

  void Open(Window& window) {
    std::lock_guard lock(mu_);
    window_ = &window;
  }

  // Ends the hand-over: queued work fails with kNotConfigured, later work is
  // refused, and the shell may be claimed again.
  void Close() {
    std::lock_guard lock(mu_);
    window_ = nullptr;
    claimed_ = false;
    for (auto& task : queue_) Finish(*task, Error(std::string(kNotConfigured)));
    queue_.clear();
    cv_.notify_all();
  }

  bool Running() {
    std::lock_guard lock(mu_);
    return window_ != nullptr;
  }

  // Queues `fn` for the UI thread; null when no shell runs.
  std::shared_ptr<Task> Post(std::function<Error(Window&)> fn) {
    std::lock_guard lock(mu_);
    if (window_ == nullptr) return nullptr;
    auto task = std::make_shared<Task>();
    task->fn = std::move(fn);
    queue_.push_back(task);
    if (!dispatch_pending_) {
      dispatch_pending_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, Dispatch, nullptr, nullptr);
    }
    return task;
  }

  // Runs `fn` on the UI thread and answers its error; kNotConfigured when no
  // shell runs, the context's error when it ends first (the work may still
  // run later).
  Error Call(const Context& ctx, std::function<Error(Window&)> fn) {
    if (g_main_context_is_owner(g_main_context_default())) {
      // Already on the UI thread: waiting for the queue would wait forever.
      Window* window = nullptr;
      {
        std::lock_guard lock(mu_);
        window = window_;
      }
      if (window == nullptr) return Error(std::string(kNotConfigured));
      return fn(*window);
    }
    std::shared_ptr<Task> task = Post(std::move(fn));
    if (task == nullptr) return Error(std::string(kNotConfigured));
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return task->done; })) return ctx.err();
    return task->err;
  }

 private:
  Ui() = default;

  static void Finish(Task& task, Error err) {
    task.done = true;
    task.err = std::move(err);
  }

  static gboolean Dispatch(gpointer) {
    Ui& ui = Get();
    std::deque<std::shared_ptr<Task>> batch;
    Window* window = nullptr;
    {
      std::lock_guard lock(ui.mu_);
      ui.dispatch_pending_ = false;
      batch.swap(ui.queue_);
      window = ui.window_;
    }
    for (auto& task : batch) {
      Error err = window != nullptr ? task->fn(*window) : Error(std::string(kNotConfigured));
      std::lock_guard lock(ui.mu_);
      Finish(*task, std::move(err));
      ui.cv_.notify_all();
    }
    return G_SOURCE_REMOVE;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool claimed_ = false;
  Window* window_ = nullptr;
  std::deque<std::shared_ptr<Task>> queue_;
  bool dispatch_pending_ = false;
};

std::string ToolkitVersion() {
  return fmt::format("GTK {}.{}.{}, WebKitGTK {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                     gtk_get_micro_version(), webkit_get_major_version(), webkit_get_minor_version(),
                     webkit_get_micro_version());
}

Error Run(const ShellOptions& options) {
  Ui& ui = Ui::Get();
  if (!ui.Claim()) return Error("shell: already running");
  g_set_prgname(kProgramName);
  g_set_application_name(std::string(kAppName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    ui.Close();
    return Error("shell: cannot open the display");
  }
  {
    Window window(options);
    if (Error err = window.Create(options)) {
      ui.Close();
      return err;
    }
    ui.Open(window);
    options.logger.Info("desktop shell starting", {{"toolkit", ToolkitVersion()}});
    if (options.on_start) options.on_start();
    window.Open();
    gtk_main();
    ui.Close();
  }
  return {};
}

bool Running() { return Ui::Get().Running(); }

bool RequestQuit() {
  return Ui::Get().Post([](Window&) {
    gtk_main_quit();
    return Error();
  }) != nullptr;
}

Error WindowCall(const Context& ctx, std::string_view control) {
  std::function<Error(Window&)> op;
  if (control == "Minimise") {
    op = [](Window& w) { return w.Minimise(), Error(); };
  } else if (control == "ToggleMaximise") {
    op = [](Window& w) { return w.ToggleMaximise(), Error(); };
  } else if (control == "Hide") {
    op = [](Window& w) { return w.Hide(), Error(); };
  } else if (control == "StartDrag") {
    op = [](Window& w) { return w.StartDrag(); };
  } else {
    return Error("shell: no window control " + Quote(control));
  }
  return Ui::Get().Call(ctx, std::move(op));
}

constexpr internal::Module kModule = {
    .abi = internal::kModuleAbi,
    .run = Run,
    .running = Running,
    .request_quit = RequestQuit,
    .window_call = WindowCall,
};

}  // namespace
}  // namespace hv::shell

extern "C" __attribute__((visibility("default"))) const hv::shell::internal::Module* hv_shell_module() {
  return &hv::shell::kModule;
}
