// The console's frame around one amis page description: the browser
// title, the toolbar, the page body and the footer, and the bridge from
// the server's reply envelope {"status", "message", "data"} to the
// {"status", "msg", "data"} that amis reads.
(function () {
  'use strict';

  // amis wants an object as the data of a reply; list replies are handed
  // over as {"items": list} and an empty reply as {}.
  function replyData(data) {
    if (Array.isArray(data)) return {items: data};
    if (data === null || data === undefined || typeof data !== 'object') return {};
    return data;
  }

  function fetcher(api) {
    var method = (api.method || 'get').toUpperCase();
    var init = {method: method, credentials: 'same-origin', headers: {}};
    if (method !== 'GET' && method !== 'HEAD') {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(api.data === undefined ? {} : api.data);
    }
    return fetch(api.url, init).then(function (response) {
      return response.text().then(function (text) {
        var reply;
        try {
          reply = JSON.parse(text);
        } catch (e) {
          reply = {status: response.status || 1, message: text || response.statusText};
        }
        return {
          status: 200,
          headers: {},
          data: {status: reply.status, msg: reply.message || '', data: replyData(reply.data)}
        };
      });
    });
  }

  // A group tree of the API (nodes "id", "label", "children") as amis
  // options whose value is the group id.
  function treeOptions(nodes) {
    return (nodes || []).map(function (n) {
      var o = {label: n.label, value: n.value || n.id, id: n.id};
      if (n.children && n.children.length) o.children = treeOptions(n.children);
      return o;
    });
  }

  // Adaptor of GET /user/group and /asset/group replies: "options", the
  // tree under a fixed root "0" that can be neither edited nor removed;
  // "groupOptions", the bare groups; "groupNames", group id to name.
  window.veyraGroupTree = function (payload, rootLabel) {
    var groups = treeOptions(payload.data && payload.data.tree);
    var names = {};
    (function collect(list) {
      list.forEach(function (g) { names[g.value] = g.label; if (g.children) collect(g.children); });
    })(groups);
    var data = Object.assign({}, payload.data, {
      options: [{label: rootLabel, value: '0', id: '0', editable: false, removable: false, children: groups}],
      groupOptions: groups,
      groupNames: names
    });
    return Object.assign({}, payload, {data: data});
  };
  window.veyraTreeOptions = treeOptions;

  // Renders `body` (a list of amis schemas) inside the common frame.
  // values: the page's template variables ("name", "alert", ...).
  window.veyraPage = function (values, toolbar, foot, body) {
    document.title = 'Veyra-' + values.name;
    var amis = amisRequire('amis/embed');
    amis.embed('#root', {
      type: 'page',
      title: 'Veyra',
      data: values,
      body: [toolbar].concat(body, [foot])
    }, {locale: 'zh-CN'}, {
      fetcher: fetcher,
      jumpTo: function (to) { window.location.href = to; },
      isCurrentUrl: function (to) { return to === window.location.pathname; },
      theme: 'cxd'
    });
  };
})();
