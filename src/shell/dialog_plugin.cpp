// The dialog plugin: the native file and folder chooser, or the answer given on the command line under
// automation.

#include "shell/app_impl.hpp"

namespace vessiq::shell::plugins {

namespace {

// Holds what the response handler needs once the plugin call has returned. One is allocated for
// each dialog shown, and on_dialog_response deletes it.
struct DialogCall {
  Responder responder;
  bool multiple;
};

// Ends one dialog: answers the call, then deletes the DialogCall and drops the reference that
// gtk_file_chooser_native_new returned. Neither may be used afterwards, so this must run just once
// for a dialog.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  // Any response but acceptance, such as cancelling, is answered with null and not with an error.
  if (response != GTK_RESPONSE_ACCEPT) {
    call->responder.resolve(nullptr);
  } else if (call->multiple) {
    json::Value::Array paths;
    // The caller owns both the list and the file names in it, so each name is freed in the loop
    // and the list cells after it.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      paths.emplace_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    call->responder.resolve(json::Value(std::move(paths)));
  } else {
    // GTK gives null when the selection has no local path; the answer is then an empty value, and
    // g_free accepts null.
    char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    call->responder.resolve(path != nullptr ? json::Value(path) : json::Value());
    g_free(path);
  }
  delete call;
  g_object_unref(dialog);
}

}  // namespace

Plugin dialog() {
  return Plugin{"dialog",
                [](App& app, std::string_view name, Invoke& inv) -> bool {
                  if (name != "open")
                    return false;
                  App::Impl& impl = app.impl();
                  bool directory = false;
                  bool multiple = false;
                  std::string title;
                  std::string folder = g_get_home_dir();
                  // Options that are missing or of the wrong type leave the defaults above: a
                  // single file, starting in the home folder.
                  if (const auto* o = inv.args.find("options"); o != nullptr && o->is_object()) {
                    if (const auto* v = o->find("directory"); v != nullptr && v->is_bool())
                      directory = v->as_bool();
                    if (const auto* v = o->find("multiple"); v != nullptr && v->is_bool())
                      multiple = v->as_bool();
                    if (const auto* v = o->find("title"); v != nullptr && v->is_string())
                      title = v->as_string();
                    if (const auto* v = o->find("defaultPath"); v != nullptr && v->is_string())
                      folder = v->as_string();
                  }
                  if (impl.options.automation && impl.options.dialog_answer) {
                    // The test seam: answer as a user would, without showing the dialog.
                    const auto& answer = *impl.options.dialog_answer;
                    // `dialog_answer` is an optional inside an optional: the outer one says that
                    // an answer was given, and an empty inner one stands for a cancelled dialog.
                    // With `multiple`, the answer "/a" becomes ["/a"], the shape the real dialog
                    // gives.
                    if (!answer)
                      inv.responder.resolve(nullptr);
                    else if (multiple)
                      inv.responder.resolve(json::Value(json::Value::Array{json::Value(*answer)}));
                    else
                      inv.responder.resolve(json::Value(*answer));
                    return true;
                  }
                  GtkWindow* parent = nullptr;
                  if (auto it = impl.windows.find(inv.window_label); it != impl.windows.end())
                    parent = GTK_WINDOW(it->second->gtk);
                  if (title.empty())
                    title = directory ? "Choose a folder" : "Choose a file";
                  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
                      title.c_str(), parent,
                      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                      "_Select", "_Cancel");
                  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple ? TRUE : FALSE);
                  // GTK 3's own chooser opens on "Recent" with Select greyed out unless a folder is set.
                  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
                  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
                  // The copied responder keeps the call open after this function returns, and the
                  // handler takes over the DialogCall. Showing the dialog does not wait for the
                  // user, so the true below means that the answer comes later.
                  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response),
                                   (new DialogCall{inv.responder, multiple}));
                  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
                  return true;
                },
                {}};
}

}  // namespace vessiq::shell::plugins
