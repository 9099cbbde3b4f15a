import { createRoot } from 'react-dom/client';
import '../../shared/styles.css';
import { ThemeRoot } from '../../shared/theme.jsx';
import { App } from './App.jsx';

createRoot(document.getElementById('root')).render(
  <ThemeRoot>
    <App />
  </ThemeRoot>,
);
