<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>veyra</title>
</head>
<body>
<h1 id="title"></h1>
<p id="alert" hidden>访问规则已变更，需要重新应用。</p>
<script>
  const page = {"name": {{name}}, "alert": {{alert}}, "userAddr": {{UserAddr}}};
  document.title = page.name;
  document.getElementById("title").textContent = page.name;
  document.getElementById("alert").hidden = !page.alert;
</script>
</body>
</html>
