// The page of `kvorn serve`: a task as a form, its fit with live progress,
// the results in words, tables and charts, and the runs of the session.
// The form edits the task document itself: what is saved is what is fitted.
"use strict";

const state = {
  doc: {},          // the task document the form shows
  dir: "",          // its folder inside the served folder
  name: "task.json",
  files: {tasks: [], data: []},
  page: Math.random().toString(36).slice(2) + Date.now().toString(36),
  run: null,        // the run whose fit is going on
  shown: null,      // the run whose results are shown
  events: null,
  previews: {},     // data file -> what the reader made of it
};

// ---- small helpers -------------------------------------------------------

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "text") e.textContent = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined) e.append(c);
  return e;
}
const $ = (sel) => document.querySelector(sel);

async function api(path, body, options) {
  const init = body === undefined ? {} : {method: "POST", body: typeof body === "string" || body instanceof Blob ? body : JSON.stringify(body)};
  const res = await fetch(path, Object.assign(init, options || {}));
  let data = null;
  try { data = await res.json(); } catch (e) { data = {error: "the server's answer is not JSON (" + res.status + ")"}; }
  if (!res.ok && !data.problems) throw new Error(data.error || ("HTTP " + res.status));
  data.status = res.status;
  return data;
}

function numberOrText(v) {
  const t = v.trim();
  if (t === "") return undefined;
  const n = Number(t);
  return Number.isFinite(n) ? n : t;
}
function parseList(text) {
  return text.split(/[\s,;]+/).filter((s) => s !== "").map((s) => Number(s));
}
function fmt(v, digits) {
  if (v === null || v === undefined) return "—";
  if (typeof v !== "number") return String(v);
  return v.toFixed(digits === undefined ? 4 : digits);
}
function sci(v) {
  if (v === null || v === undefined) return "—";
  return Math.abs(v) >= 1e-3 && Math.abs(v) < 1e5 ? v.toPrecision(4) : v.toExponential(3);
}
// The key of `obj` that matches `name` without regard to case.
function keyOf(obj, name) {
  for (const k of Object.keys(obj)) if (k.toLowerCase() === name.toLowerCase()) return k;
  return name;
}
// The names of an axis of the results file: a list, or an axis object's values.
function labels(x) { return Array.isArray(x) ? x : (x && x.values) || []; }

// A line over the points broken where one titration ends and the next
// begins (a null point between them), so that no line joins the last point
// of one titration to the first of the next.
function byTitration(res, x, y) {
  const titration = res.axes.titration || [];
  const X = [], Y = [];
  x.forEach((v, i) => {
    if (i > 0 && titration[i] !== titration[i - 1]) { X.push(null); Y.push(null); }
    X.push(v); Y.push(y[i]);
  });
  return {x: X, y: Y};
}

// The title and axis of the chart of the species' fitted columns: intensity
// factors, or chemical shifts (ppm) for signals in fast exchange.
function spectraTitles(res) {
  const f = res.intensity_factors, kind = f.kind || "intensity factors";
  const name = kind.charAt(0).toUpperCase() + kind.slice(1) + (f.unit ? ", " + f.unit : "");
  return {title: name + " (fitted solid, given dashed)", axis: kind.replace(/s$/, "") + (f.unit ? " / " + f.unit : "")};
}
function pointer(...parts) { return parts.map((p) => "/" + String(p).replace(/~/g, "~0").replace(/\//g, "~1")).join(""); }

// ---- the form ------------------------------------------------------------

const NAMED_KEYS = ["description", "components", "species", "constraints", "titrations", "charts"];
const OPTIONS = [
  ["IterMax", "iteration limit", "number", 100],
  ["Method", "method", [["0", "Newton"], ["1", "Gauss-Newton"], ["2", "trust region"]], 0],
  ["Metric", "outliers the robust criterion allows, %", "number", 0],
  ["Profile", "profile intervals", "check", 0],
  ["Bootstrap", "bootstrap", [["0", "none"], ["1", "residual"], ["2", "Monte Carlo"]], 0],
  ["Replicates", "bootstrap replicates", "number", 200],
  ["Level", "confidence level of profile and bootstrap", "number", 0.95],
  ["Influence", "influence of each point", "check", 0],
  ["Cross", "leave-one-out cross-validation instead of the fit", "check", 0],
];
const OPTION_KEYS = OPTIONS.map((o) => o[0].toLowerCase());

// The unit the task's totals are given in (its "concentration_unit"), as the form labels them.
function concentrationUnit() {
  const key = Object.keys(state.doc || {}).find((k) => k.toLowerCase() === "concentration_unit");
  const unit = key ? state.doc[key] : "M";
  return unit === "M" ? "mol/l" : String(unit);
}

function componentNames() {
  return (state.doc.components || []).map((c) => (typeof c === "string" ? c : (c && c.name) || ""));
}
function speciesNames() {
  return (state.doc.species || []).map((s) => (s && s.name) || "");
}
function dataFilesHere() {
  const prefix = state.dir ? state.dir + "/" : "";
  return state.files.data.filter((f) => f.startsWith(prefix)).map((f) => f.slice(prefix.length)).filter((f) => !f.includes("/") || true);
}

// A labelled field bound to a value: `get` reads it from the document,
// `set` writes the parsed input back. `field` is its JSON pointer, where
// the loader's problems are shown.
function field(label, field, input) {
  return el("div", {class: "field", "data-field": field}, el("label", {}, el("span", {text: label}), input), el("div", {class: "problem"}));
}
function textInput(value, set, attrs) {
  return el("input", Object.assign({value: value === undefined ? "" : value, onchange: (e) => { set(e.target.value); changed(); }}, attrs || {}));
}
function numInput(value, set, attrs) {
  return textInput(value, (v) => set(numberOrText(v)), Object.assign({size: 10, inputmode: "decimal"}, attrs || {}));
}
function listInput(value, set) {
  return el("textarea", {rows: 2, cols: 40, onchange: (e) => { set(e.target.value.trim() === "" ? undefined : parseList(e.target.value)); changed(); }},
    Array.isArray(value) ? value.join(" ") : "");
}
function select(options, value, set) {
  const s = el("select", {onchange: (e) => { set(e.target.value); changed(); }});
  for (const [v, t] of options) s.append(el("option", {value: v, selected: String(value) === String(v), text: t}));
  return s;
}
function setOrDelete(obj, key, value) {
  if (value === undefined || value === "") delete obj[key];
  else obj[key] = value;
}
function removeButton(list, i) {
  return el("button", {type: "button", class: "remove", title: "remove", onclick: () => { list.splice(i, 1); render(); changed(); }}, "×");
}
function section(title, ...content) {
  return el("fieldset", {}, el("legend", {text: title}), ...content);
}

function renderComponents() {
  const doc = state.doc;
  const list = doc.components || [];
  const rows = list.map((c, i) => {
    const name = typeof c === "string" ? c : c.name || "";
    const free = typeof c === "object" && c.free;
    return el("div", {class: "row", "data-field": pointer("components", i)},
      textInput(name, (v) => { list[i] = free ? {name: v, free: true} : v; render(); }, {size: 8, placeholder: "name", "data-name": "component"}),
      el("label", {class: "inline"}, el("input", {type: "checkbox", checked: free, onchange: (e) => { list[i] = e.target.checked ? {name, free: true} : name; changed(); }}), "free (given by pH)"),
      removeButton(list, i), el("div", {class: "problem"}));
  });
  return section("Components", el("div", {"data-field": "/components"}, el("div", {class: "problem"})), ...rows,
    el("button", {type: "button", id: "add-component", onclick: () => { (doc.components = doc.components || []).push(""); render(); }}, "+ component"));
}

function spectrumControl(s, i) {
  const sp = s.spectrum;
  const kind = sp === undefined ? "" : typeof sp === "string" ? sp : Array.isArray(sp) ? "values" : "file";
  const out = el("span", {"data-name": "spectrum"});
  out.append(select([["", "default"], ["fitted", "fitted"], ["zero", "zero"], ["file", "given: file"], ["values", "given: values"]], kind, (v) => {
    if (v === "") delete s.spectrum;
    else if (v === "fitted" || v === "zero") s.spectrum = v;
    else if (v === "file") s.spectrum = {csv: dataFilesHere()[0] || ""};
    else s.spectrum = [];
    render();
  }));
  if (kind === "file") out.append(fileSelect(sp.csv, (v) => { sp.csv = v; }));
  if (kind === "values") out.append(listInput(sp, (v) => { s.spectrum = v || []; }));
  return out;
}

function renderSpecies() {
  const list = state.doc.species || [];
  const comps = componentNames();
  const head = el("tr", {}, el("th", {text: "name"}), ...comps.map((c) => el("th", {text: c})), el("th", {text: "start log β"}), el("th", {text: "refine"}), el("th", {text: "spectrum"}), el("th"));
  const rows = list.map((s, i) => {
    const formula = s.formula || {};
    return el("tr", {"data-field": pointer("species", i)},
      el("td", {}, textInput(s.name, (v) => { setOrDelete(s, "name", v); render(); }, {size: 7, "data-name": "species"})),
      ...comps.map((c) => el("td", {}, numInput(formula[c], (v) => { s.formula = s.formula || {}; setOrDelete(s.formula, c, v); if (!Object.keys(s.formula).length) delete s.formula; }, {size: 3, "data-name": "formula-" + c}))),
      el("td", {}, numInput(s.log_beta, (v) => setOrDelete(s, "log_beta", v), {size: 6, "data-name": "log_beta"})),
      el("td", {}, el("input", {type: "checkbox", checked: s.refine !== false, onchange: (e) => { if (e.target.checked) delete s.refine; else s.refine = false; changed(); }})),
      el("td", {}, spectrumControl(s, i)),
      el("td", {}, removeButton(list, i), el("div", {class: "problem"})));
  });
  return section("Species",
    el("p", {class: "hint", text: "The free components come first by themselves; list one here only to say that it absorbs or to give its charge. A formula counts each component (negative for a proton taken away)."}),
    el("div", {"data-field": "/species"}, el("div", {class: "problem"})),
    el("table", {class: "grid"}, el("thead", {}, head), el("tbody", {}, rows)),
    el("button", {type: "button", id: "add-species", onclick: () => { (state.doc.species = state.doc.species || []).push({name: ""}); render(); }}, "+ species"));
}

function renderConstraints() {
  const doc = state.doc;
  const list = doc.constraints || [];
  const names = [["", "—"], ...speciesNames().map((n) => [n, n])];
  const rows = list.map((c, i) => {
    const stepwise = "stepwise" in c;
    const body = stepwise
      ? [select(names, c.stepwise, (v) => { c.stepwise = v; }), " = ", select(names, c.from, (v) => { c.from = v; }), " + log K (refined as a stepwise constant)"]
      : [select(names, c.species, (v) => { c.species = v; }), " = ",
         textInput(Object.entries(c.equals || {}).map(([k, v]) => v + "·" + k).join(" + "), (v) => {
           c.equals = {};
           for (const part of v.split("+")) { const m = part.trim().match(/^([-\d.eE]+)\s*[·*]\s*(.+)$/); if (m) c.equals[m[2].trim()] = Number(m[1]); }
         }, {size: 16, placeholder: "2·A"}),
         " + ", numInput(c.plus, (v) => setOrDelete(c, "plus", v), {size: 5})];
    return el("div", {class: "row", "data-field": pointer("constraints", i)}, ...body, removeButton(list, i), el("div", {class: "problem"}));
  });
  const add = (c) => { doc.constraints = doc.constraints || []; doc.constraints.push(c); render(); };
  return section("Constraints", el("div", {"data-field": "/constraints"}, el("div", {class: "problem"})), ...rows,
    el("button", {type: "button", onclick: () => add({stepwise: "", from: ""})}, "+ stepwise"),
    el("button", {type: "button", onclick: () => add({species: "", equals: {}, plus: 0})}, "+ equal"));
}

function fileSelect(value, set) {
  const files = dataFilesHere();
  const opts = [["", "choose a file…"], ...files.map((f) => [f, f])];
  if (value && !files.includes(value)) opts.push([value, value]);
  return select(opts, value || "", (v) => set(v));
}

// The totals of each component in an object by name (cell, stock, per point).
function totalsRow(obj, key, perPoint) {
  const totals = obj[key] || {};
  return el("span", {class: "totals"}, ...componentNames().filter((c) => c).map((c) =>
    el("label", {class: "inline"}, c + " ", perPoint
      ? listInput(totals[c], (v) => { obj[key] = obj[key] || {}; setOrDelete(obj[key], c, v); })
      : numInput(totals[c], (v) => { obj[key] = obj[key] || {}; setOrDelete(obj[key], c, v); }, {size: 8, "data-name": key + "-" + c}))));
}

function vectorControl(holder, key, where) {
  const v = holder[key];
  const isFile = v && typeof v === "object" && !Array.isArray(v);
  const out = el("span", {});
  out.append(select([["typed", "typed"], ["file", "column of a file"]], isFile ? "file" : "typed", (m) => {
    holder[key] = m === "file" ? {csv: dataFilesHere()[0] || "", column: 1} : [];
    render();
  }));
  if (isFile) {
    out.append(fileSelect(v.csv, (f) => { v.csv = f; }), " column ", numInput(v.column, (c) => setOrDelete(v, "column", c), {size: 3}));
  } else {
    out.append(listInput(v, (x) => { holder[key] = x || []; }));
  }
  return field(where, "", out);
}

function spectraControl(t, k) {
  const sp = t.spectra && typeof t.spectra === "object" && !Array.isArray(t.spectra) ? t.spectra : null;
  const at = pointer("titrations", k, "spectra");
  const box = el("div", {class: "spectra", "data-field": at});
  if (!sp) {
    box.append(el("span", {text: Array.isArray(t.spectra) ? "spectra typed in the task file (" + t.spectra.length + " rows)" : "no spectra yet: "}),
      el("button", {type: "button", onclick: () => { t.spectra = {csv: ""}; render(); }}, "take them from a file"));
    box.append(el("div", {class: "problem"}));
    return box;
  }
  const file = fileSelect(sp.csv, (v) => { sp.csv = v; delete state.previews[v]; render(); });
  file.setAttribute("data-name", "spectra-file");
  const drop = dropZone((name) => { sp.csv = name; render(); changed(); });
  box.append(el("label", {}, el("span", {text: "spectra file"}), file), drop,
    el("label", {class: "inline", "data-name": "spectra-axis"}, "axis ", select([["", "detect"], ["row", "first row"], ["column", "first column"], ["none", "none"]], sp.axis || "", (v) => { setOrDelete(sp, "axis", v); delete state.previews[sp.csv]; render(); })),
    el("label", {class: "inline"}, "separator ", select([["", "detect"], [",", ","], [";", ";"], ["tab", "tab"]], sp.separator || "", (v) => { setOrDelete(sp, "separator", v); delete state.previews[sp.csv]; render(); })),
    el("label", {class: "inline"}, "unit ", textInput(sp.unit, (v) => setOrDelete(sp, "unit", v), {size: 4})),
    el("label", {class: "inline"}, "from ", numInput(sp.from, (v) => setOrDelete(sp, "from", v), {size: 5})),
    el("label", {class: "inline"}, "to ", numInput(sp.to, (v) => setOrDelete(sp, "to", v), {size: 5})),
    el("label", {class: "inline"}, "every ", numInput(sp.every, (v) => setOrDelete(sp, "every", v), {size: 3})),
    el("div", {class: "problem"}));
  if (sp.csv) box.append(previewBox(sp.csv, {axis: sp.axis, separator: sp.separator}));
  return box;
}

function renderTitration(t, k, list) {
  const at = (...p) => pointer("titrations", k, ...p);
  const protocol = !("totals" in t);
  const parts = [
    field("name", at("name"), textInput(t.name, (v) => setOrDelete(t, "name", v), {size: 24})),
    field("how the totals are given", "", select([["protocol", "cell and stocks (volumes added)"], ["totals", "totals at each point"]], protocol ? "protocol" : "totals", (v) => {
      if (v === "totals") { delete t.cell; delete t.titrants; delete t.volumes; t.totals = {}; } else { delete t.totals; t.cell = {volume: 2}; t.titrants = [{name: "stock", totals: {}, added: []}]; t.volumes = "cumulative"; }
      render();
    })),
  ];
  if (protocol) {
    t.cell = t.cell || {};
    const titrants = t.titrants || (t.titrants = []);
    parts.push(field("cell volume", at("cell", "volume"), numInput(t.cell.volume, (v) => setOrDelete(t.cell, "volume", v))),
      field("cell totals, " + concentrationUnit(), at("cell", "totals"), totalsRow(t.cell, "totals")),
      ...titrants.map((s, j) => el("div", {class: "stock", "data-field": at("titrants", j)},
        field("stock", at("titrants", j, "name"), textInput(s.name, (v) => setOrDelete(s, "name", v), {size: 14})),
        field("stock totals, " + concentrationUnit(), at("titrants", j, "totals"), totalsRow(s, "totals")),
        el("div", {"data-field": at("titrants", j, "added")}, vectorControl(s, "added", "added volumes"), el("div", {class: "problem"})),
        removeButton(titrants, j), el("div", {class: "problem"}))),
      el("button", {type: "button", onclick: () => { titrants.push({name: "stock", totals: {}, added: []}); render(); }}, "+ stock"),
      field("volumes", at("volumes"), select([["cumulative", "cumulative (added so far)"], ["per addition", "per addition"]], t.volumes || "cumulative", (v) => { t.volumes = v; })),
      field("volume unit", at("volume_unit"), textInput(t.volume_unit, (v) => setOrDelete(t, "volume_unit", v), {size: 4})));
  } else {
    parts.push(field("totals at each point, " + concentrationUnit(), at("totals"), totalsRow(t, "totals", true)));
  }
  const ph = t.pH;
  const phKind = !ph ? "" : "values" in ph ? (Array.isArray(ph.values) ? "typed" : "file") : "spectra";
  const phBox = el("span", {}, select([["", "none"], ["spectra", "first column of the spectra file"], ["typed", "typed"], ["file", "column of a file"]], phKind, (v) => {
    if (!v) delete t.pH;
    else t.pH = {component: (t.pH && t.pH.component) || componentNames().find((c) => c === "H") || componentNames()[0] || "H",
                 ...(v === "typed" ? {values: []} : v === "file" ? {values: {csv: dataFilesHere()[0] || "", column: 1}} : {})};
    render();
  }));
  if (ph) {
    phBox.append(" of ", select(componentNames().map((c) => [c, c]), ph.component, (v) => { ph.component = v; }),
      " offset ", numInput(ph.offset, (v) => setOrDelete(ph, "offset", v), {size: 4}));
    if (phKind === "typed" || phKind === "file") phBox.append(vectorControl(ph, "values", "pH values"));
  }
  parts.push(field("pH", at("pH"), phBox), spectraControl(t, k),
    field("excluded points (0-based)", at("exclude"), listInput(t.exclude, (v) => setOrDelete(t, "exclude", v && v.length ? v : undefined))));
  return el("div", {class: "titration", "data-field": at()}, el("h4", {}, "Titration " + (k + 1) + " ", removeButton(list, k)), el("div", {class: "problem"}), ...parts);
}

function renderTitrations() {
  const doc = state.doc;
  if (!doc.titrations && (keyOf(doc, "TC") in doc || keyOf(doc, "Prop") in doc)) return null;  // the raw form
  const list = doc.titrations || [];
  return section("Titrations", el("div", {"data-field": "/titrations"}, el("div", {class: "problem"})), ...list.map((t, k) => renderTitration(t, k, list)),
    el("button", {type: "button", id: "add-titration", onclick: () => { (doc.titrations = doc.titrations || []).push({name: "", totals: {}, spectra: {csv: ""}}); render(); }}, "+ titration"));
}

function renderOptions() {
  const doc = state.doc;
  return section("Options", el("div", {class: "options"}, ...OPTIONS.map(([name, label, kind, def]) => {
    const key = keyOf(doc, name);
    const set = (v) => { if (v === undefined || v === "" ) delete doc[key]; else doc[key] = v; };
    let input;
    if (kind === "check") input = el("input", {type: "checkbox", checked: !!doc[key], onchange: (e) => { set(e.target.checked ? 1 : undefined); changed(); }});
    else if (Array.isArray(kind)) input = select(kind, doc[key] === undefined ? def : doc[key], (v) => set(Number(v)));
    else input = numInput(doc[key], set, {placeholder: String(def), "data-name": name});
    return field(label, "/" + key, input);
  })));
}

// Keys the form has no control for (the raw form's arrays, say), each as JSON.
function renderOtherKeys() {
  const doc = state.doc;
  const handled = (k) => NAMED_KEYS.includes(k) || OPTION_KEYS.includes(k.toLowerCase());
  const keys = Object.keys(doc).filter((k) => !handled(k));
  const rows = keys.map((k) => {
    const area = el("textarea", {rows: Math.min(8, JSON.stringify(doc[k]).length / 60 + 1), cols: 60, "data-name": "raw-" + k, onchange: (e) => {
      try { doc[k] = JSON.parse(e.target.value); area.classList.remove("bad"); changed(); } catch (err) { area.classList.add("bad"); showProblems([{field: "/" + k, message: "not JSON: " + err.message}]); }
    }}, JSON.stringify(doc[k]));
    return el("div", {class: "field", "data-field": "/" + k}, el("label", {}, el("span", {text: k}), area, removeButton({splice: () => delete doc[k]}, 0)), el("div", {class: "problem"}));
  });
  const name = el("input", {size: 10, placeholder: "key", id: "new-key"});
  return section("Other keys (the task object's properties and arrays, as JSON)", ...rows,
    el("div", {class: "row"}, name, el("button", {type: "button", id: "add-key", onclick: () => { if (name.value) { doc[name.value] = doc[name.value] || null; render(); } }}, "+ key")));
}

function render() {
  const form = $("#task-form");
  form.replaceChildren(
    section("Task", field("description", "/description", el("textarea", {rows: 2, cols: 60, onchange: (e) => { setOrDelete(state.doc, "description", e.target.value); changed(); }}, state.doc.description || "")),
      el("div", {class: "note", text: "folder: " + (state.dir || "(the served folder)")}),
      dataFilesBox()),
    renderComponents(), renderSpecies(), renderConstraints(), renderTitrations() || "", renderOptions(), renderOtherKeys());
  if (state.problems) showProblems(state.problems);
}

// ---- data files: drop, upload, preview -------------------------------------

function dropZone(onUploaded) {
  const input = el("input", {type: "file", multiple: true, class: "file-input", onchange: (e) => upload([...e.target.files], onUploaded)});
  const zone = el("div", {class: "drop", text: "drop data files here or "}, el("label", {class: "choose"}, "choose…", input));
  zone.addEventListener("dragover", (e) => { e.preventDefault(); zone.classList.add("over"); });
  zone.addEventListener("dragleave", () => zone.classList.remove("over"));
  zone.addEventListener("drop", (e) => { e.preventDefault(); zone.classList.remove("over"); upload([...e.dataTransfer.files], onUploaded); });
  return zone;
}

function dataFilesBox() {
  return el("div", {class: "datafiles"}, el("span", {text: "Data files of this folder: " + (dataFilesHere().join(", ") || "none") + " "}), dropZone(null));
}

async function upload(files, onUploaded) {
  for (const f of files) {
    try {
      const r = await api("/api/upload?dir=" + encodeURIComponent(state.dir) + "&name=" + encodeURIComponent(f.name), f);
      state.previews[r.name] = r.preview;
      $("#save-state").textContent = f.name === r.name ? "saved " + r.name + " into the folder" : "saved " + f.name + " as " + r.name + " (the name was taken)";
      await loadFiles();
      if (onUploaded) onUploaded(r.name);
    } catch (e) {
      $("#save-state").textContent = "upload of " + f.name + " refused: " + e.message;
    }
  }
  render();
}

function previewBox(file, options) {
  const box = el("div", {class: "preview"});
  const show = (p) => {
    if (p.error) { box.replaceChildren(el("div", {class: "problem shown", text: p.error})); return; }
    const sepName = p.separator === "tab" ? "tab" : "'" + p.separator + "'";
    const detected = "separator " + sepName + (p.decimal_comma ? ", decimal comma read" : "") + "; channel axis: " +
      (p.axis === "none" ? "none" : "first " + p.axis) + "; " + plural(p.points, "point") + " × " + plural(p.channels, "channel") +
      (p.channel_axis.length ? " (" + p.channel_axis[0] + " to " + p.channel_axis[p.channel_axis.length - 1] + ")" : "");
    const table = el("table", {class: "grid small"},
      el("thead", {}, el("tr", {}, el("th", {text: p.point_title || "point"}), ...p.rows[0].map((_, c) => el("th", {text: p.channel_axis.length ? String(p.channel_axis[c]) : String(c + 1)})))),
      el("tbody", {}, ...p.rows.map((r, i) => el("tr", {}, el("th", {text: p.point_labels.length ? String(p.point_labels[i]) : String(i)}), ...r.map((v) => el("td", {text: sci(v)}))))));
    box.replaceChildren(el("div", {class: "detected", text: detected}), p.note ? el("div", {class: "note", text: p.note}) : "", table,
      p.points > p.rows.length || p.channels > p.rows[0].length ? el("div", {class: "note", text: "first " + p.rows.length + " rows and " + p.rows[0].length + " columns shown"}) : "");
  };
  const key = file + "|" + (options.axis || "") + "|" + (options.separator || "");
  if (state.previews[key]) show(state.previews[key]);
  else api("/api/preview", {dir: state.dir, file, options}).then((p) => { state.previews[key] = p; show(p); }).catch((e) => show({error: e.message}));
  return box;
}

// ---- problems --------------------------------------------------------------

function showProblems(problems) {
  state.problems = problems;
  for (const p of document.querySelectorAll(".problem")) { p.textContent = ""; p.classList.remove("shown"); }
  for (const f of document.querySelectorAll("[data-field].has-problem")) f.classList.remove("has-problem");
  const general = $("#general-problems");
  general.replaceChildren();
  for (const p of problems) {
    let target = null;
    for (let f = p.field; ; f = f.slice(0, f.lastIndexOf("/"))) {
      if (f) target = document.querySelector('[data-field="' + CSS.escape(f) + '"]');
      if (target || !f) break;
    }
    const box = target && target.querySelector(":scope > .problem, :scope > td > .problem, :scope > label + .problem");
    if (box) {
      box.textContent = (box.textContent ? box.textContent + "\n" : "") + p.message;
      box.classList.add("shown");
      target.classList.add("has-problem");
    } else {
      general.append(el("div", {class: "problem shown", text: p.message}));
    }
  }
}

let checkTimer = null;
function changed() {
  clearTimeout(checkTimer);
  checkTimer = setTimeout(check, 400);
}
async function check() {
  try {
    const r = await api("/api/check", {doc: state.doc, dir: state.dir});
    showProblems(r.problems);
    $("#notes").textContent = r.notes.join("\n");
    $("#check").textContent = r.ok ? "Check ✓" : "Check (" + r.problems.length + ")";
    return r.ok;
  } catch (e) {
    showProblems([{field: "", message: e.message}]);
    return false;
  }
}

// ---- files, open, save -------------------------------------------------------

async function loadFiles() {
  state.files = await api("/api/files");
  const list = $("#task-list");
  const current = list.value;
  list.replaceChildren(el("option", {value: "", text: "Open a task file…"}), ...state.files.tasks.map((t) => el("option", {value: t, text: t})));
  list.value = state.files.tasks.includes(current) ? current : "";
}

async function openTask(path) {
  const r = await api("/api/task?path=" + encodeURIComponent(path));
  state.doc = r.doc; state.dir = r.dir; state.name = r.name; state.problems = null;
  $("#check").textContent = "Check";
  $("#save-name").value = r.name;
  render();
  await check();
}

function newTask() {
  state.doc = {components: [], species: [], titrations: []};
  state.dir = "";  // a new task lives in the served folder itself
  state.problems = null;
  $("#save-name").value = "task.json";
  $("#task-list").value = "";
  render();
}

async function save(overwrite) {
  const name = $("#save-name").value.trim();
  try {
    const r = await api("/api/save", {doc: state.doc, dir: state.dir, name, overwrite: !!overwrite});
    state.name = name;
    $("#save-state").textContent = "saved " + r.path + (r.ok ? "" : " (it still has problems, shown beside their fields)");
    showProblems(r.problems);
    await loadFiles();
  } catch (e) {
    if (/exists already/.test(e.message) && confirm(e.message + "\nReplace it?")) return save(true);
    $("#save-state").textContent = "not saved: " + e.message;
  }
}

// ---- fit, progress, cancel --------------------------------------------------

async function fit() {
  const r = await api("/api/fit", {doc: state.doc, dir: state.dir, page: state.page, title: $("#save-name").value});
  if (r.problems) { showProblems(r.problems); $("#save-state").textContent = r.error; return; }
  state.run = r.run;
  $("#fit").disabled = true; $("#cancel").disabled = false;
  const progress = $("#progress");
  progress.hidden = false;
  progress.textContent = "run " + r.run + ": waiting for its turn…";
  const events = new EventSource("/api/events?run=" + r.run);
  state.events = events;
  const show = (e) => {
    const run = JSON.parse(e.data);
    const p = run.progress;
    // A run cancelled (in its bootstrap, say) or ended in an error does not
    // show its minimiser's "Success".
    const failed = run.phase === "cancelled" || (run.phase === "finished" && run.exit_status !== 0);
    const status = p.status && !(failed && /^success$/i.test(p.status.trim())) ? " (" + p.status.trim() + ")" : "";
    progress.textContent = "run " + run.id + ": " + run.phase + (p.iteration ? " — iteration " + p.iteration.trim() : "") +
      (p.criterion ? ", criterion " + p.criterion.trim() : "") + (p.relative_gradient ? ", relative gradient " + p.relative_gradient.trim() : "") +
      status + (failed && run.error && run.error !== "cancelled" ? ": " + run.error : "");
    return run;
  };
  events.addEventListener("progress", show);
  events.addEventListener("end", async (e) => {
    const run = show(e);
    events.close();
    state.run = null;
    $("#fit").disabled = false; $("#cancel").disabled = true;
    await loadRuns();
    if (run.phase === "finished") await showRun(run.id);
  });
  events.onerror = () => { if (events.readyState === EventSource.CLOSED) { $("#fit").disabled = false; $("#cancel").disabled = true; } };
}

async function cancel() {
  if (state.run) await api("/api/cancel?run=" + state.run, {});
}

// ---- runs and results --------------------------------------------------------

async function loadRuns() {
  const r = await api("/api/runs");
  const body = $("#runs tbody");
  body.replaceChildren(...r.runs.slice().reverse().map((run) => el("tr", {"data-run": run.id},
    el("td", {}, el("input", {type: "checkbox", class: "pick", value: run.id, disabled: run.exit_status !== 0})),
    el("td", {text: run.id}), el("td", {text: run.title}),
    el("td", {text: run.phase === "finished" ? (run.exit_status === 0 ? "fitted" : run.exit_status === 4 ? "fit failed" : "error") : run.phase}),
    el("td", {}, run.has_results || run.exit_status === 4 ? el("button", {type: "button", onclick: () => showRun(run.id)}, "show") : "",
      el("button", {type: "button", onclick: () => reopen(run.id)}, "form")))));
}

async function reopen(id) {
  const r = await api("/api/run?run=" + id);
  state.doc = r.doc; state.dir = r.dir; state.problems = null;
  render();
  check();
}

// "1 channel", "40 channels".
function plural(count, noun) { return count + " " + noun + (count === 1 ? "" : "s"); }

// A p-value to the digits it has: below 1e-4 only its bound.
function pText(p) {
  if (p === null || p === undefined || !Number.isFinite(p)) return "p: none";
  return p < 1e-4 ? "p < 0.0001" : "p = " + p.toPrecision(2);
}

function outcomeWords(res, run) {
  const o = res.outcome;
  if (o.headline) return o.headline;
  const words = o.status === "success" || o.status === "Success" ? (o.converged ? "The fit converged" : "The fit stopped without converging")
    : "The fit failed" + (o.failure ? ": " + o.failure : "");
  const termination = o.termination ? " — " + o.termination : "";
  return words + termination + (o.iterations !== null ? " (" + o.iterations + " iterations)." : ".");
}

// The unit of K: M^-(sum of the formula's counts - 1) for a complex of given-total components.
function kUnit(res, species) {
  const row = res.stoichiometry && res.stoichiometry[species];
  if (!row) return "";
  const order = row.reduce((a, b) => a + b, 0) - 1;
  if (order === 0) return "(no unit)";
  return "M" + (order > 0 ? "⁻" : "") + String(Math.abs(order)).split("").map((d) => "⁰¹²³⁴⁵⁶⁷⁸⁹"[Number(d)]).join("");
}

// Stepwise constants: a complex that is another one plus one unit of one component.
function stepwise(res) {
  const V = res.stoichiometry || [], names = labels(res.axes.species);
  const logb = res.log_beta, out = [];
  const refined = res.refined_species || [];
  const cov = res.covariance || [];
  for (let j = 0; j < V.length; ++j) for (let i = 0; i < V.length; ++i) {
    if (i === j) continue;
    const diff = V[j].map((v, c) => v - V[i][c]);
    const ones = diff.filter((d) => d === 1).length, zeros = diff.filter((d) => d === 0).length;
    if (ones !== 1 || zeros !== diff.length - 1 || V[i].reduce((a, b) => a + Math.abs(b), 0) < 2) continue;
    const a = refined.indexOf(j), b = refined.indexOf(i);
    let sd = null;
    if (a >= 0 && b >= 0 && cov[a] && cov[a][a] !== null) sd = Math.sqrt(cov[a][a] + cov[b][b] - 2 * cov[a][b]);
    else if (a >= 0 && cov[a]) sd = Math.sqrt(cov[a][a]);
    out.push({name: names[j] + " from " + names[i], logK: logb[j] - logb[i], sd});
  }
  return out;
}

function constantsTable(res) {
  const names = labels(res.axes.species);
  return el("table", {class: "grid", id: "constants"},
    el("thead", {}, el("tr", {}, ...["species", "log β", "sd", "95 % interval", "K", "unit", "K sd", "K 95 % interval"].map((t) => el("th", {text: t})))),
    el("tbody", {}, ...res.constants.map((c) => el("tr", {"data-species": c.species},
      el("td", {text: c.label || c.name || names[c.species] || "species " + c.species}),
      el("td", {class: "logb", text: fmt(c.log_beta)}), el("td", {class: "sd", text: fmt(c.sd)}),
      el("td", {text: fmt(c.log_beta_95[0]) + " to " + fmt(c.log_beta_95[1])}),
      el("td", {text: sci(c.K)}), el("td", {text: kUnit(res, c.species)}), el("td", {text: sci(c.K_sd)}),
      el("td", {text: sci(c.K_95[0]) + " to " + sci(c.K_95[1])})))));
}

function uncertaintyBlocks(res) {
  const blocks = [];
  if (res.determinability) blocks.push(el("h3", {text: "Determinability"}), el("ul", {}, ...res.determinability.lines.map((l) => el("li", {text: l}))));
  if (res.profile) blocks.push(el("h3", {text: "Profile intervals (level " + res.profile.level + ")"}), el("table", {class: "grid"},
    el("tr", {}, el("th", {text: "constant"}), el("th", {text: "log β"}), el("th", {text: "asymptotic"}), el("th", {text: "profile lower"}), el("th", {text: "profile upper"})),
    ...res.profile.intervals.map((iv) => el("tr", {}, el("td", {text: iv.name}), el("td", {text: fmt(iv.log_beta)}),
      el("td", {text: fmt(iv.asymptotic[0]) + " to " + fmt(iv.asymptotic[1])}),
      el("td", {text: iv.lower.bounded ? fmt(iv.lower.log_beta) : "no bound"}), el("td", {text: iv.upper.bounded ? fmt(iv.upper.log_beta) : "no bound"})))));
  if (res.bootstrap) blocks.push(el("h3", {text: "Bootstrap (" + res.bootstrap.kind + ", " + res.bootstrap.replicates + " replicates, " + res.bootstrap.failed + " failed)"}), el("table", {class: "grid"},
    el("tr", {}, el("th", {text: "constant"}), el("th", {text: "mean"}), el("th", {text: "sd"}), el("th", {text: "percentile interval"})),
    ...res.bootstrap.constants.map((c) => el("tr", {}, el("td", {text: c.name}), el("td", {text: fmt(c.mean)}), el("td", {text: fmt(c.sd)}),
      el("td", {text: fmt(c.log_beta_interval[0]) + " to " + fmt(c.log_beta_interval[1])})))));
  return blocks;
}

function downloads(id) {
  const link = (what, text) => el("a", {href: "/api/download?run=" + id + "&what=" + what, download: ""}, text);
  return el("div", {class: "downloads"}, "Download: ", link("workbook", "workbook (.xlsx)"), " · ", link("results", "results file (.json)"), " · ", link("task", "task file (.json)"));
}

async function showRun(id) {
  const run = await api("/api/run?run=" + id);
  state.shown = run;
  const box = $("#results");
  if (!run.results) {
    box.replaceChildren(el("h2", {text: "Run " + id}), el("p", {class: "problem shown", text: run.error || "no results"}));
    return;
  }
  const res = run.results;
  const stats = res.statistics || {};
  const steps = stepwise(res);
  box.replaceChildren(
    el("h2", {text: "Run " + id + (run.title ? ": " + run.title : "")}),
    el("p", {class: "outcome", id: "outcome", text: outcomeWords(res, run)}),
    run.exit_status !== 0 && run.error ? el("p", {class: "problem shown", text: run.error}) : "",
    el("p", {text: "σ = " + sci(stats.sigma) + " (the standard deviation of a weighted residual), criterion " + sci(res.outcome.criterion) +
      (res.task.metric > 0 ? " (Huber's robust criterion allowing " + res.task.metric + " % outliers)" : " (least squares in Huber's form: the weighted sum of squared residuals over twice σ, plus the degrees of freedom times σ)") +
      ", " + (stats.df !== undefined ? stats.df + " degrees of freedom, " : "") + plural(res.task.n, "point") + " × " + plural(res.task.l, "channel") + ", " + res.task.method + "."}),
    res.cross_validation ? el("p", {text: "Cross-validation variance: " + sci(res.cross_validation.variance)}) : "",
    constantsTable(res),
    steps.length ? el("div", {}, el("h3", {text: "Stepwise constants"}), el("table", {class: "grid"}, el("tr", {}, el("th", {text: "step"}), el("th", {text: "log K"}), el("th", {text: "sd"})),
      ...steps.map((s) => el("tr", {}, el("td", {text: s.name}), el("td", {text: fmt(s.logK)}), el("td", {text: fmt(s.sd)}))))) : "",
    ...uncertaintyBlocks(res),
    downloads(id),
    el("div", {id: "charts"}));
  drawCharts(res, $("#charts"), id);
}

// ---- charts -------------------------------------------------------------------

function axisChoices(res, run) {
  const choices = [{label: res.axes.points.title || "point", values: res.axes.points.values}];
  const names = labels(res.axes.components);
  (res.totals[0] || []).forEach((_, c) => choices.push({label: "total of " + names[c] + ", M", values: res.totals.map((r) => r[c])}));
  if (res.totals[0] && res.totals[0].length >= 2) {
    const host = res.totals.map((r) => r[0]);
    for (let c = 1; c < res.totals[0].length; ++c)
      choices.push({label: "equivalents of " + names[c] + " per " + names[0], values: res.totals.map((r, i) => host[i] ? r[c] / host[i] : null)});
  }
  return choices;
}

function chartBox(id, title) {
  const div = el("div", {class: "chart", id});
  return el("div", {class: "chart-box"}, el("h3", {text: title}), div,
    el("div", {class: "chart-export"}, el("button", {type: "button", onclick: () => Plotly.downloadImage(div, {format: "png", filename: id, width: 900, height: 500})}, "PNG"),
      el("button", {type: "button", onclick: () => Plotly.downloadImage(div, {format: "svg", filename: id, width: 900, height: 500})}, "SVG")));
}

function drawCharts(res, box, id) {
  if (typeof Plotly === "undefined") { box.replaceChildren(el("p", {class: "problem shown", text: "The chart library is not installed (Debian's python3-plotly); the numbers above are complete."})); return; }
  if (res.cross) { box.replaceChildren(); return; }
  const choices = axisChoices(res);
  const channels = res.axes.channels.values;
  const l = channels.length;
  const picks = [0, Math.floor(l / 3), Math.floor((2 * l) / 3), l - 1].filter((v, i, a) => a.indexOf(v) === i);
  const axisSel = select(choices.map((c, i) => [String(i), c.label]), "0", () => draw());
  const chanSel = el("input", {size: 30, value: picks.map((i) => channels[i]).join(" "), onchange: () => draw()});
  const comps = res.percentages.map((p, i) => [String(i), p.name]);
  const spectraNames = labels(res.axes.species);
  const fitted = res.intensity_factors.fitted_species;
  const spectra = res.intensity_factors.values.map((row, j) => ({x: channels, y: row, mode: "lines", name: spectraNames[j] + (fitted.includes(j) ? "" : " (given)"),
    line: {dash: fitted.includes(j) ? "solid" : "dash"}})).filter((t, j) => fitted.includes(j) || t.y.some((v) => v));
  const compSel = select(comps, "0", () => draw());
  box.replaceChildren(el("div", {class: "chart-controls"}, el("label", {class: "inline"}, "point axis ", axisSel), el("label", {class: "inline"}, " channels ", chanSel),
    el("label", {class: "inline"}, " distribution of ", compSel)),
    chartBox("chart-fit", "Measured (markers) and fitted (lines) property"), chartBox("chart-residuals", "Weighted residuals"),
    chartBox("chart-map", "Residual map (points × channels)"), chartBox("chart-distribution", "Species distribution"),
    spectra.length ? chartBox("chart-spectra", spectraTitles(res).title) : "", res.influence ? chartBox("chart-influence", "Influence of each point") : "");
  const config = {responsive: true, displaylogo: false, toImageButtonOptions: {format: "svg"}};
  const layout = (x, y) => ({margin: {t: 10, r: 10}, xaxis: {title: x}, yaxis: {title: y}, legend: {orientation: "h", y: -0.25, yanchor: "top"}, hovermode: "closest"});
  const draw = () => {
    const axis = choices[Number(axisSel.value)];
    const x = axis.values;
    const wanted = parseList(chanSel.value).map((w) => channels.reduce((b, v, i) => (Math.abs(v - w) < Math.abs(channels[b] - w) ? i : b), 0));
    const fit = [];
    wanted.forEach((c, k) => {
      const color = "hsl(" + ((k * 83) % 360) + ",65%,45%)";
      fit.push({x, y: res.property.measured.map((r) => r[c]), mode: "markers", name: "measured " + channels[c], marker: {color}, legendgroup: String(c)});
      fit.push({...byTitration(res, x, res.property.fitted.map((r) => r[c])), mode: "lines", name: "fitted " + channels[c], line: {color}, legendgroup: String(c)});
    });
    Plotly.react("chart-fit", fit, layout(axis.label, "property"), config);
    const wr = res.property.weighted_residuals || res.property.residuals;
    Plotly.react("chart-residuals", wanted.map((c) => ({x, y: wr.map((r) => r[c]), mode: "markers", name: String(channels[c])})), layout(axis.label, "weighted residual"), config);
    const share = res.percentages[Number(compSel.value)];
    const names = labels(res.axes.species);
    const dist = [];
    (share.percent[0] || []).forEach((_, j) => {
      const y = share.percent.map((r) => r[j]);
      if (y.some((v) => v !== null && v > 0)) dist.push({...byTitration(res, x, y), mode: "lines", name: names[j]});
    });
    Plotly.react("chart-distribution", dist, layout(axis.label, "% of " + share.name), config);
    if (res.influence) Plotly.react("chart-influence", res.influence.names.map((n, k) => ({x: res.influence.shift.map((_, i) => i), y: res.influence.shift.map((r) => r[k]), mode: "lines+markers", name: n})), layout("point", "shift in sd"), config);
  };
  draw();
  const wr = res.property.weighted_residuals || res.property.residuals;
  Plotly.react("chart-map", [{z: wr, x: channels, type: "heatmap", colorscale: "RdBu", zmid: 0}], layout(res.axes.channels.title || "channel", "point"), config);
  if (spectra.length) Plotly.react("chart-spectra", spectra, layout(res.axes.channels.title || "channel", spectraTitles(res).axis), config);
}

// ---- compare -----------------------------------------------------------------

// The channel the comparison's chart shows: the middle one.
function middleChannel(res) { return Math.floor(res.axes.channels.values.length / 2); }
function shownChannel(res) {
  const a = res.axes.channels;
  return String(a.values[middleChannel(res)]) + (a.is_index || !a.title ? "" : " " + a.title);
}

// The runs' task files as the comparison names them (".../7/task.json"), as "run 7".
function runName(text) { return text.replace(/\S*\/(\d+)\/task\.json/g, (_, n) => "run " + n); }

async function compare() {
  const ids = [...document.querySelectorAll(".pick:checked")].map((c) => c.value);
  const box = $("#comparison");
  if (ids.length < 2) { box.textContent = "check two or more fitted runs to compare"; return; }
  box.textContent = "comparing (each model is refitted, leaving out each point)…";
  try {
    const runs = await Promise.all(ids.map((i) => api("/api/run?run=" + i)));
    const usable = runs.filter((r) => r.results && r.results.outcome.converged && r.exit_status === 0);
    const marked = runs.filter((r) => !usable.includes(r)).map((r) => "run " + r.id + " is not compared: its fit " + (r.results ? "did not converge" : "failed"));
    if (usable.length < 2) { box.replaceChildren(...marked.map((m) => el("p", {text: m})), el("p", {text: "fewer than two usable runs to compare"})); return; }
    const r = await api("/api/compare", {runs: usable.map((u) => u.id)});
    const c = r.comparison;
    const rows = [["fitted parameters", "fitted_parameters"], ["degrees of freedom", "degrees_of_freedom"], ["σ", "sigma"], ["sum of squares", "sum_of_squares"],
      ["AIC", "aic"], ["AICc", "aicc"], ["BIC", "bic"], ["leave-one-out rms", "leave_one_out_rms"]];
    const pref = c.models.findIndex((m) => m.task === c.preferred);
    box.replaceChildren(el("table", {class: "grid", id: "comparison-table"},
      el("tr", {}, el("th"), ...usable.map((u, k) => el("th", {class: k === pref ? "preferred" : "", text: "run " + u.id + " " + u.title}))),
      ...rows.map(([label, key]) => el("tr", {}, el("th", {text: label}), ...c.models.map((m) => el("td", {text: typeof m[key] === "number" && !Number.isInteger(m[key]) ? sci(m[key]) : String(m[key])})))),
      el("tr", {}, el("th", {text: "constants"}), ...c.models.map((m) => el("td", {text: m.constants.map((k) => k.name + " " + fmt(k.log_beta) + " ± " + fmt(k.sd)).join("; ")})))),
      ...c.f_tests.map((t) => el("p", {text: "F-test of " + runName(t.smaller) + " within " + runName(t.larger) + ": F = " + sci(t.f) + ", " + pText(t.p)})),
      el("p", {class: "verdict", text: runName(c.verdict)}),
      ...marked.map((m) => el("p", {class: "problem shown", text: m})),
      chartBox("chart-compare", "Fits overlaid at channel " + shownChannel(usable[0].results)));
    const traces = [];
    usable.forEach((u, k) => {
      const res = u.results, x = res.axes.points.values, c0 = middleChannel(res);
      if (k === 0) traces.push({x, y: res.property.measured.map((row) => row[c0]), mode: "markers", name: "measured " + res.axes.channels.values[c0]});
      traces.push({...byTitration(res, x, res.property.fitted.map((row) => row[c0])), mode: "lines", name: "run " + u.id});
    });
    if (typeof Plotly !== "undefined") Plotly.react("chart-compare", traces, {margin: {t: 10, r: 10}, xaxis: {title: usable[0].results.axes.points.title || "point"}, yaxis: {title: "property"},
      legend: {orientation: "h", y: -0.25, yanchor: "top"}, hovermode: "closest"}, {displaylogo: false});
  } catch (e) {
    box.textContent = "comparison refused: " + e.message;
  }
}

// ---- start -------------------------------------------------------------------

window.addEventListener("DOMContentLoaded", async () => {
  if (location.search.includes("token=")) history.replaceState(null, "", "/");
  $("#task-list").addEventListener("change", (e) => { if (e.target.value) openTask(e.target.value).catch((err) => showProblems([{field: "", message: err.message}])); });
  $("#new-task").addEventListener("click", newTask);
  $("#check").addEventListener("click", check);
  $("#save").addEventListener("click", () => save(false));
  $("#fit").addEventListener("click", () => fit().catch((e) => { $("#save-state").textContent = "fit refused: " + e.message; }));
  $("#cancel").addEventListener("click", cancel);
  $("#compare").addEventListener("click", compare);
  try {
    await loadFiles();
    await loadRuns();
    $("#server-state").textContent = "";
  } catch (e) {
    $("#server-state").textContent = "the server refused: " + e.message;
  }
  newTask();
  document.body.setAttribute("data-ready", "1");
});
