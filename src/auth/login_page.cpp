/*
 * Produces the sign-in page and the Content-Security-Policy that goes with it, both from one
 * constant template, so a change to the markup, style or script also changes the policy.
 * HandleLogin sends the two together when a request has no handle. The form then returns the
 * handle by GET to /auth/login, where the flow starts. In the browser the script saves the page's
 * hash for the dashboard, trims the field and stops an empty submit. Only the pre-filled handle
 * differs from one rendering to the next.
 */
#include "auth/login_page.h"

#include <kainjow/mustache.hpp>

#include "http/page_policy.h"

namespace auth {

namespace {

// Template "login"; parsed on each use, as it is rendered only on the sign-in page.
constexpr const char* kLoginTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Sign In - Sorvane Dashboard</title>
<link rel="icon" href="/static/favicon.svg" type="image/svg+xml">
<style>
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: #0f1115; color: #e6e6e6; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; }
.container { width: 100%; max-width: 400px; padding: 20px; box-sizing: border-box; text-align: center; }
.logo h1 { margin: 0; font-size: 2em; color: #fff; }
.logo p { margin: 4px 0 24px; color: #9aa0aa; }
:focus-visible { outline: 3px solid #ffd33d; outline-offset: 2px; }
.card { background: #1a1d23; border: 1px solid #2a2e36; border-radius: 8px; padding: 24px; text-align: left; }
.card h2 { margin: 0 0 16px; font-size: 1.2em; text-align: center; }
label { display: block; margin-bottom: 6px; color: #b0b4bb; }
input { width: 100%; padding: 10px; box-sizing: border-box; border: 1px solid #333842; border-radius: 4px;
  background: #0f1115; color: #e6e6e6; font-size: 1em; }
button { width: 100%; margin-top: 16px; padding: 10px; border: 0; border-radius: 4px; background: #0a5fc2;
  color: #fff; font-size: 1em; cursor: pointer; display: flex; align-items: center; justify-content: center; gap: 8px; }
button:disabled { opacity: 0.6; cursor: default; }
.error { display: none; margin-bottom: 12px; color: #ff6b6b; }
</style>
</head>
<body>
<main class="container">
<div class="logo"><h1>Sorvane</h1><p>Dashboard Authentication</p></div>
<div class="card">
<h2>Sign In with Bluesky</h2>
<div class="error" id="error"></div>
<form id="loginForm" method="GET" action="/auth/login">
<label for="handle">Bluesky Handle</label>
<input type="text" name="handle" id="handle" placeholder="username or full.handle" value="{{LastHandle}}" required autofocus>
<button type="submit" id="loginBtn"><svg width="16" height="14" viewBox="0 0 600 530" aria-hidden="true"><path fill="currentColor" d="M135.7 44.0C202.5 94.2 274.4 195.8 300.8 250.3c26.4-54.5 98.3-156.1 165.1-206.3C514.1 7.8 592.2-20.2 592.2 68.9c0 17.8-10.2 149.4-16.2 170.8-20.8 74.3-96.6 93.3-164.1 81.8 117.9 20.1 147.9 86.5 83.1 152.9-123.0 126.2-176.8-31.7-190.6-72.1-2.5-7.4-3.7-10.9-3.7-7.9 0-3.0-1.2.5-3.7 7.9-13.8 40.4-67.6 198.3-190.6 72.1-64.8-66.4-34.8-132.8 83.1-152.9-67.5 11.5-143.3-7.5-164.1-81.8C19.3 218.3 9.1 86.7 9.1 68.9 9.1-20.2 87.2 7.8 135.7 44.0z"/></svg><span>Sign In with Bluesky</span></button>
</form>
</div>
</main>
<script>
// A dashboard view asked for before signing in comes as this page's hash; the dashboard
// returns to it once signed in.
if (location.hash) { try { sessionStorage.setItem('sorvane.returnHash', location.hash); } catch (e) {} }
document.getElementById('loginForm').addEventListener('submit', function (e) {
  var field = document.getElementById('handle');
  field.value = field.value.trim();
  if (field.value === '') {
    e.preventDefault();
    var error = document.getElementById('error');
    error.textContent = 'Please enter your handle';
    error.style.display = 'block';
    return;
  }
  var btn = document.getElementById('loginBtn');
  btn.disabled = true;
  btn.querySelector('span').textContent = 'Redirecting...';
});
</script>
</body>
</html>
)HTML";

}  // namespace

// The policy starts from default-src 'none', so anything new on the page, such as a font, a fetch
// call or an image from another host, is blocked until it gets its own directive here. Form
// submission is not governed by default-src, so the sign-in form needs no entry.
std::string loginPagePolicy() {
  // Built once, on the first call; the language makes that safe when requests arrive together.
  // inlineSources sees the template before rendering, so no placeholder may stand inside the style
  // or script element: the browser would receive text the policy was not built from.
  static const std::string policy = "default-src 'none'; img-src 'self'; " + common::inlineSources(kLoginTemplate);
  return policy;
}

// An empty lastHandle, as on a first visit, gives value="" and the browser shows the placeholder
// text.
std::string renderLoginPage(std::string_view lastHandle) {
  // The parsed template is local to the call, so simultaneous requests share nothing but the
  // constant text.
  kainjow::mustache::mustache tmpl{std::string(kLoginTemplate)};
  // The key must be spelled as in the template, as mustache renders an unknown name as nothing,
  // without an error. The double braces there do the escaping: a quote in the handle becomes an
  // entity and cannot end the attribute. Triple braces would insert it raw.
  return tmpl.render(kainjow::mustache::data{"LastHandle", std::string(lastHandle)});
}

}  // namespace auth
