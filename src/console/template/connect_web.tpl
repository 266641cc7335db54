<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>欢迎使用veyra</title>
</head>
<body>
<script>
  (function () {
    const page = {"cookie": {{cookie}}, "localStorage": {{localStorage}}, "redirect": {{redirect}}};
    for (const text of page.cookie || []) document.cookie = String(text);
    if (page.localStorage && window.localStorage) {
      for (const [key, value] of page.localStorage) window.localStorage.setItem(String(key), String(value));
    }
    if (page.redirect) window.location.replace(String(page.redirect));
  })();
</script>
</body>
</html>
